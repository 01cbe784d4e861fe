// Stream control on the client's event thread: start, stop, pause, resume, mute, unmute, volume, layout and key frames. (placeholder handlers until the real ones land: each logs and drops its event)
#include "Client.h"

#include "Logger.h"

namespace TSL {

void Client::eventHandlerStartStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerResultOfStartStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerStopStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerPauseStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerResumeStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerResultOfResumeStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerMuteStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerUnmuteStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerResultOfUnmute(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerSetStreamVolume(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerFullScreen(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerAutoLayout(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerSetStreamLayoutPosition(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqKeyFrame(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }

}  // namespace TSL
