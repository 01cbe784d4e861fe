// Test control of the libkfuvc stand-in: recorded calls, injected results, a stalled consumer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kfuvc_test {

// Frames the stand-in queues before the oldest is dropped, and the largest it takes.
constexpr size_t kQueueCapacity = 16;
constexpr int32_t kMaxFrameSize = 8 * 1024 * 1024;
// Consumed frames kept for frames(); older ones are counted only.
constexpr size_t kKeptFrames = 256;

struct Counters {
    uint64_t enqueued = 0;  // calls that returned 0
    uint64_t refused = 0;   // calls that returned non-zero
    uint64_t consumed = 0;  // frames the consumer took off the queue
    uint64_t dropped = 0;   // frames pushed out of a full queue unconsumed
};

// With KFUVC_RECORD_DIR set, every kf_usbg_init call appends its mode as a line to
// modes.txt there, and consumed frames go to camera.h264 (units) and still-NNNN.jpg (JPEGs).

// Stops the consumer, forgets every call, result and frame, and clears the stall; the next
// kf_usbg_init starts afresh (and reads KFUVC_RECORD_DIR again).
void Reset();

// With on, every later call gives result instead of its own (still recorded); off clears.
void InjectInitResult(bool on, int result);
void InjectEnqueueResult(bool on, int result);

// While stalled the consumer takes nothing off the queue, as a host that stopped reading.
void Stall(bool on);

// Modes kf_usbg_init was called with, in order.
std::vector<int> Modes();
Counters GetCounters();
// Consumed frames' bytes in order (at most kKeptFrames, the latest).
std::vector<std::vector<uint8_t>> Frames();
// Waits until count frames have been consumed in all; false after limit.
bool WaitConsumed(uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kfuvc_test
