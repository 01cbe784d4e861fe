// Delivery of queued media blocks to the source engine's sinks, with the stop hand-shake.
#include "MediaDataListener.h"

#include "LoggerTool.h"

namespace {

// Passes each delivered block to the bound sink unless a stop has been requested, and logs the
// queue's other notifications. Two atomics connect the delivery thread with the owner: one carries
// the stop request, the other tells whether a delivery is in progress. The owner binds the sink
// first, and to stop it sets force stop and then polls the transmission state.
const char* TagOfKind(int kind)
{
    switch (kind) {
    case MediaDataListener::kKindAudio:
        return "AudioDataListener";
    case MediaDataListener::kKindVideo:
        return "VideoDataListener";
    default:
        return "ThumbnailDataListener";
    }
}

}  // namespace

MediaDataListener::MediaDataListener(int kind, bool flag)
    : mKind(kind), mFlag(flag), mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("MediaDataListener");
    // Replaces the tag set just above, so later lines name the kind of queue.
    mLogger->SetLogger(TagOfKind(kind));
}

MediaDataListener::~MediaDataListener() = default;

void MediaDataListener::BindSink(Sink sink)
{
    mSink = std::move(sink);
}

void MediaDataListener::ForceStop(bool stop)
{
    mForceStop.store(stop);
}

bool MediaDataListener::GetTransmissionState()
{
    // Read once, so that the logged letter and the result agree even if a delivery starts in
    // between.
    const bool over = mTransmissionOver.load();
    mLogger->SetLogMessage("Transmission Over: %s", over ? "Y" : "N");
    return over;
}

void MediaDataListener::onDataDistributorDataReady(TSL::DataDistributor*, TSL::DataDistributor::_Data* data,
                                                   int)
{
    // Busy first, then the stop check: see the hand-shake in the header.
    mTransmissionOver.store(false);
    // Either this load sees the stop and the block is dropped, or the busy mark came before the
    // stop and the owner reads "not over" until the sink returns.
    if (mForceStop.load()) {
        mTransmissionOver.store(true);
        mLogger->SetLogMessage("Drop data for Stopping");
        return;
    }
    // Without a sink or a block there is nothing to pass on, yet the delivery still ends as over.
    if (mSink && data)
        mSink(data->data(), data->size);
    mTransmissionOver.store(true);
}

void MediaDataListener::onDataDistributorDataDiscarded(TSL::DataDistributor*, TSL::DataDistributor::_Data*)
{
    mLogger->SetLogMessage("*** Discard the latest data due to the queue is full ***");
}

void MediaDataListener::onDataDistributorLowWaterLevelWarning(TSL::DataDistributor*, int size)
{
    mLogger->SetLogMessage("*** Get the Notify of Low WaterLevel Warning and the queue size %d ***", size);
}

void MediaDataListener::onDataDistributorHighWaterLevelWarning(TSL::DataDistributor*, int size)
{
    mLogger->SetLogMessage("*** Get the Notify of High WaterLevel Warning and the queue size %d ***", size);
}

void MediaDataListener::onDataDistributorError(TSL::DataDistributor*, int code)
{
    mLogger->SetLogMessage("*** Get the Error Code of Media Data Listener %d ***", code);
}
