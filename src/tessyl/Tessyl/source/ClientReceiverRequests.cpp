// The receiver's requests and notifications, handled on the client's event thread. (placeholder handlers until the real ones land: each logs and drops its event)
#include "Client.h"

#include "Logger.h"

namespace TSL {

void Client::eventHandlerStreamLayoutChanged(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerLocked(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerUnlocked(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerRemoteViewEnabled(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerKickOut(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqMuteStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqUnmuteStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqStartStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqStopStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqPauseStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqResumeStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqSetStreamLayoutPosition(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerForwardServerMessage(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyRemoteViewCount(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyModeratorInformations(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyClientLogIn(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyClientLogOut(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamOpened(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamClosed(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamStarted(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamStopped(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamPaused(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamResumed(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamMuted(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamUnmuted(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerNotifyStreamLayoutChanged(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerVCAvailable(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerVCUnavailable(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }

}  // namespace TSL
