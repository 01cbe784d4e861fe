// What the end-to-end tests do to a running Vup besides the harness: the LED daemon's key signal, waiting for its client to catch up, frame counts at the receiver, settled process figures.
#pragma once

#include "VupE2eFixture.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace VupE2e {

// The LED daemon's `key` value for the play button held 500 ms.
constexpr int kPlayHeld = 1;

// Sends a signal of the system interface (`key`, `ctl`, ...) with one int32, as the LED
// daemon does, through dbus-send on the harness's private bus.
inline bool SendSystemSignal(const TSL::Test::VupHarness& harness, const std::string& member, int value)
{
    std::vector<std::string> env;
    for (const std::string& entry : harness.environment())
        if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
            env.push_back(entry);
    TSL::Test::ChildProcess send({"/usr/bin/dbus-send", "--session", "--type=signal",
                                  TSL::Test::VupHarness::kCtlPath,
                                  std::string("com.kestrafin.corvash.sys.") + member, "int32:" + std::to_string(value)},
                                 env, harness.work().file("signals.log"));
    return send.wait(kDeadline) == 0;
}

// Waits until Vup's client has handled everything the receiver sent before now. The client
// takes the receiver's messages in order on one thread and acknowledges the receiver's
// latest keep-alive in its own next one (a second or a few later): once an acknowledgement
// covers a keep-alive sent now, every earlier message has been handled, down to the
// application, which the client reports to on that same thread.
inline bool ClientCaughtUp(rcv::TestReceiver& receiver)
{
    const uint64_t sentAt = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
    const size_t from = receiver.messages("KeepAlive").size();
    if (receiver.sendKeepAlive() != rcv::kOk)
        return false;
    return TSL::Test::WaitUntil(
        [&] {
            const std::vector<rcv::ReceivedMessage> keepAlives = receiver.messages("KeepAlive");
            for (size_t i = from; i < keepAlives.size(); ++i) {
                const std::optional<uint64_t> ack = rcv::ParamUint(keepAlives[i], "ACK");
                if (ack && *ack >= sentAt)
                    return true;
            }
            return false;
        },
        kDeadline);
}

// Screen frames the receiver has had in all, over every stream.
inline size_t VideoFramesSoFar(rcv::TestReceiver& receiver)
{
    return receiver.events().count([](const rcv::Event& e) { return e.kind == rcv::EventKind::VideoFrame; });
}

// Waits until `more` frames beyond `before` have arrived.
inline bool WaitForMoreFrames(rcv::TestReceiver& receiver, size_t before, size_t more = 30)
{
    return TSL::Test::WaitUntil([&] { return VideoFramesSoFar(receiver) >= before + more; }, kDeadline);
}

// True when the stream's frames from index `from` on begin with a key frame (an IDR picture):
// a presentation started again can be decoded from its first unit.
inline bool ResumesWithKeyFrame(rcv::TestReceiver& receiver, uint32_t streamId, size_t from, std::string* why)
{
    constexpr int kNalIdr = 5;
    const std::vector<rcv::VideoFrame> frames = receiver.videoFrames(streamId);
    if (frames.size() <= from) {
        *why = "no frame after index " + std::to_string(from);
        return false;
    }
    if (HasNal(frames[from].data, kNalIdr))
        return true;
    *why = "frame " + std::to_string(from) + " has NAL types";
    for (int type : NalTypes(frames[from].data))
        *why += " " + std::to_string(type);
    return false;
}

// The figures of a process once two reads in a row agree on threads and descriptors
// (one-shot workers and the ends of closed channels have gone).
inline std::optional<TSL::Test::ProcessFigures> SettledFigures(pid_t pid)
{
    std::optional<TSL::Test::ProcessFigures> now;
    const bool settled = TSL::Test::WaitUntil(
        [&] {
            now = TSL::Test::ReadProcessFigures(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto again = TSL::Test::ReadProcessFigures(pid);
            return now && again && now->threads == again->threads && now->descriptors == again->descriptors;
        },
        kDeadline);
    return settled ? now : std::nullopt;
}

// Threads and descriptors of a process that went through a fault and its recovery, against
// the same process before: no more threads, at most a few more descriptors (a log file or
// a socket opened in between may stay).
constexpr int kDescriptorTolerance = 2;

inline bool FiguresBackTo(pid_t pid, const TSL::Test::ProcessFigures& before, TSL::Test::ProcessFigures* now)
{
    return TSL::Test::WaitUntil(
        [&] {
            const auto figures = TSL::Test::ReadProcessFigures(pid);
            if (!figures)
                return false;
            *now = *figures;
            return now->threads <= before.threads && now->descriptors <= before.descriptors + kDescriptorTolerance;
        },
        kDeadline);
}

inline std::string Describe(const TSL::Test::ProcessFigures& now, const TSL::Test::ProcessFigures& before)
{
    return "threads " + std::to_string(now.threads) + " (before " + std::to_string(before.threads) + "), descriptors " +
           std::to_string(now.descriptors) + " (before " + std::to_string(before.descriptors) + ")";
}

}  // namespace VupE2e
