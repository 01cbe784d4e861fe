// The JSON texts the receiver sends: announcements, answers, requests and notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TestReceiver.h"

namespace rcv {

// Declares the builders of the receiver's outgoing JSON, which return finished text and send
// nothing themselves. Those that take an id answer the client request with that id, and the others
// produce notifications. Values such as nonces must match what the caller records for the session,
// since nothing is stored here.
std::string CapabilitiesText(const ServerCaps& caps, const std::string& options);
std::string ServerInformationsText(const Script& script);
std::string PinCodeConfigText(const PinConfig& pin);
std::string KeepAliveText(uint64_t sync, uint64_t ack);

std::string LoginAcceptedText(int32_t id, int32_t result, uint32_t clientId, uint64_t nonce, uint64_t timestamp,
                              uint64_t hidNonce, uint64_t mediaNonce);
// Takes the PIN settings because the refusal repeats them to the client.
std::string LoginRefusedText(int32_t id, int32_t result, const PinConfig& pin);
std::string OpenStreamResultText(int32_t id, uint32_t streamId, uint64_t videoNonce, uint64_t audioNonce);
// The answer to "StartStream", "ResumeStream" and "UnmuteStream": {"STREAM_ID"} and, when refused,
// "ERROR_CODE" after it.
std::string StreamResultText(int32_t id, uint32_t streamId, std::optional<int32_t> errorCode = std::nullopt);

std::string StreamReadyText(uint32_t streamId);
std::string StreamErrorText(uint32_t streamId, int32_t error);
std::string StreamLayoutChangedText(const LayoutChange& change);
// The position is used only by the requests that carry one; for the others its value does not
// matter.
std::string StreamRequestText(StreamRequest request, uint32_t streamId, int32_t position);
std::string StreamNoticeText(StreamNotice notice, const StreamInformation& info);
std::string ModeratorInformationsText(const std::vector<StreamInformation>& streams, int32_t rvSt, int32_t rvCt);
// jsonObject must already be serialised JSON, as it is embedded as it stands.
std::string ForwardServerMessageText(const std::string& jsonObject);
std::string VcAvailableText(bool uvc, bool uac, bool speaker, std::optional<bool> occupy);
std::string ChannelResetText(uint32_t streamId, int32_t reason, int32_t channelType);

}  // namespace rcv
