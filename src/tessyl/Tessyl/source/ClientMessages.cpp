// Forwarded messages and moderator requests, sent from the client's event thread. (placeholder handlers until the real ones land: each logs and drops its event)
#include "Client.h"

#include "Logger.h"

namespace TSL {

void Client::eventHandlerForwardMessage(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerRefreshModeratorInformations(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqSetRemoteView(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReqSwapStreamLayoutPosition(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2KickOut(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2StartStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2StopStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2PauseStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2ResumeStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2MuteStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2UnmuteStream(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2SetStreamLayoutPosition(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2KickOutAll(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2StopAll(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2MuteAll(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }
void Client::eventHandlerReq2UnmuteAll(_Event* event) { logLine(Logger::kLevelError, "event %d not handled.", event->code); }

}  // namespace TSL
