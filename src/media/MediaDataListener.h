// The listener of one media queue: hands each ready block to a bound sink, discards while stopping, logs the queue's warnings.
#pragma once

#include "DataDistributor.h"

#include <atomic>
#include <functional>
#include <memory>

class LoggerTool;

// Threads:
// - onDataDistributorDataReady and onDataDistributorLowWaterLevelWarning run on the queue's
//   delivery thread for this listener; the full-queue onDataDistributorDataDiscarded and
//   onDataDistributorHighWaterLevelWarning run on the producer's thread under the queue's
//   listener-list mutex, so they only log.
// - ForceStop and GetTransmissionState come from the owner's control thread.
// - The sink is bound before the listener is registered with its queue and not changed
//   while the queue delivers.
//
// Stop hand-shake: a delivery marks itself busy (transmission over := false) before it
// looks at force stop. So once ForceStop(true) has returned, a GetTransmissionState() that
// gives true means no sink call is running and none will start until force stop is
// cleared.
class MediaDataListener final : public TSL::DataDistributor::Listener {
public:
    enum Kind : int { kKindAudio = 1, kKindVideo = 2, kKindThumbnail = 3 };
    using Sink = std::function<void(unsigned char* data, int size)>;

    // Any kind other than 1 and 2 is tagged as a thumbnail listener.
    MediaDataListener(int kind, bool flag);
    ~MediaDataListener() override;
    MediaDataListener(const MediaDataListener&) = delete;
    MediaDataListener& operator=(const MediaDataListener&) = delete;

    void BindSink(Sink sink);
    void ForceStop(bool stop);
    // Logs "Transmission Over: Y" or "... N"; true unless a sink call is in progress.
    bool GetTransmissionState();

    int GetKind() const { return mKind; }
    bool GetFlag() const { return mFlag; }

    void onDataDistributorDataReady(TSL::DataDistributor* distributor, TSL::DataDistributor::_Data* data,
                                    int remaining) override;
    void onDataDistributorDataDiscarded(TSL::DataDistributor*, TSL::DataDistributor::_Data*) override;
    void onDataDistributorLowWaterLevelWarning(TSL::DataDistributor*, int size) override;
    void onDataDistributorHighWaterLevelWarning(TSL::DataDistributor*, int size) override;
    void onDataDistributorError(TSL::DataDistributor*, int code) override;

private:
    const int mKind;
    const bool mFlag;  // kept for the owner; does not change delivery
    std::unique_ptr<LoggerTool> mLogger;
    Sink mSink;
    // Sequentially consistent on both sides: the hand-shake above relies on it.
    std::atomic<bool> mForceStop{false};
    std::atomic<bool> mTransmissionOver{true};
};
