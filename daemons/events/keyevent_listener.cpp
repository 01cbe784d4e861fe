// The two buttons: the input-device reader and the handler that turns presses into key events.
#include "keyevent_listener.h"

#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace KFSYS {

// Reads the two buttons on one thread and turns them into key records. start opens the device and
// a wake-up descriptor before it launches key_looper, which polls both, lets readOne translate an
// input event, and asks the handler when its next hold check is due. The handler keeps state for
// each button: release yields the short value, pollHolds the long one, and longSent keeps one
// press from yielding both. While the thread runs the device descriptor belongs to it, so stop
// joins before closing anything.
bool keyevent_listener::openDevice()
{
    mFd = ::open(mPath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return mFd >= 0;
}

bool keyevent_listener::start(const std::string& path, event_notify* handler)
{
    if (mThread.joinable()) {
        return false;
    }
    mPath = path;
    if (!openDevice()) {
        Log(LOG_NOTICE, "open failed: %s\n", path.c_str());
        return false;
    }
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) {
        Log(LOG_ERR, "%s - eventfd failed: %d\n", "keyevent_listener", errno);
        ::close(mFd);
        mFd = -1;
        return false;
    }
    // Both must be set before the thread exists: key_looper reads them at once and would leave its
    // loop if mRunning were still false.
    mHandler = handler;
    mRunning.store(true);
    mThread = std::thread(&keyevent_listener::key_looper, this);
    return true;
}

void keyevent_listener::stop()
{
    if (mThread.joinable()) {
        // Cleared before the wake-up write, so that the woken loop sees it and ends instead of
        // polling again.
        mRunning.store(false);
        const uint64_t one = 1;
        (void)!::write(mWakeFd, &one, sizeof one);
        mThread.join();
    }
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    if (mWakeFd >= 0) {
        ::close(mWakeFd);
        mWakeFd = -1;
    }
    mHandler = nullptr;
}

void keyevent_listener::key_looper()
{
    bool reopenLogged = false;
    while (mRunning.load()) {
        if (mFd < 0) {
            // The device went away: try again once a second, not in a busy loop.
            if (!mSys.sleepMs(kReopenDelayMs, &mRunning)) {
                break;
            }
            if (!openDevice()) {
                // Logs one failure per outage, not one for each retry.
                if (!reopenLogged) {
                    Log(LOG_NOTICE, "open failed: %s\n", mPath.c_str());
                    reopenLogged = true;
                }
                continue;
            }
            reopenLogged = false;
        }
        int wait = kIdleWaitMs;
        const int due = mHandler ? mHandler->pollHolds() : -1;
        if (due >= 0) {
            wait = std::min(wait, due);
        }
        pollfd fds[2] = {{mFd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        // Hang-up and error also go to readOne, whose failed read closes the device; left unread,
        // they would make poll return at once on every pass.
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            readOne();
        }
        // Catches a hold that fell due during the sleep. A release read in this same pass has
        // already been handled and counts as a short press.
        if (mHandler) {
            mHandler->pollHolds();
        }
    }
}

void keyevent_listener::readOne()
{
    InputEvent event{};
    const ssize_t n = ::read(mFd, &event, sizeof event);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        Log(LOG_NOTICE, "%s - %s lost (%s), reopening\n", "key_looper", mPath.c_str(),
            n == 0 ? "end of file" : strerror(errno));
        ::close(mFd);
        mFd = -1;
        mLosses.fetch_add(1);
        return;
    }
    // Accepts only whole key events with value 0 or 1, so the kernel's auto-repeat events (value
    // 2) do not restart a hold.
    if (n != static_cast<ssize_t>(sizeof event) || event.type != kEvKey ||
        (event.value != kKeyValuePress && event.value != kKeyValueRelease) || !mHandler) {
        return;
    }
    Log(LOG_DEBUG, "%s - code: %d, pressed? %d\n", "whichKeyEvent", event.code, event.value);
    const bool pressed = event.value == kKeyValuePress;
    KEY_EVENT key = kOtherKey;
    if (event.code == kKeyPlay) {
        key = pressed ? kPlayPressed : kPlayReleased;
    } else if (event.code == kKeyCamera) {
        key = pressed ? kConferencePressed : kConferenceReleased;
    }
    mHandler->event_happened(key);
}

event_record keyevent_handler::KeyRecord(int32_t value)
{
    event_record record;
    record.type = kEventKey;
    record.interface = kSysInterface;
    record.member = "key";
    record.value = value;
    return record;
}

void keyevent_handler::press(Button& button, KEY_EVENT event)
{
    Log(LOG_DEBUG, "%s pressed\n", button.name);
    button.marker = event;
    button.down = true;
    button.longSent = false;
    button.pressMs = mSys.nowMs();
    // The first check falls on the press itself and cannot reach the hold time; it only fixes the
    // grid of later checks.
    button.nextCheckMs = button.pressMs;
}

void keyevent_handler::release(Button& button, KEY_EVENT event, event_record& record)
{
    Log(LOG_DEBUG, "%s released\n", button.name);
    // Three cases: a release with no press seen leaves the record at kNoAction, a hold already
    // reported does the same, and otherwise the short value is filled in.
    if (!button.down) {
        Log(LOG_DEBUG, "unexpected key event: %d\n", event);
    } else if (!button.longSent) {
        record.value = button.shortValue;
    }
    button.marker = kNoAction;
    button.down = false;
    button.longSent = false;
    button.pressMs = 0;
}

void keyevent_handler::event_happened(KEY_EVENT event)
{
    Log(LOG_DEBUG, "key event happened....: ");
    event_record record = KeyRecord(kNoAction);
    switch (event) {
    case kPlayPressed: press(mPlay, event); break;
    case kPlayReleased: release(mPlay, event, record); break;
    case kConferencePressed: press(mConference, event); break;
    case kConferenceReleased: release(mConference, event, record); break;
    default: break;
    }
    mSink.push_event(record);
}

int keyevent_handler::pollHolds()
{
    const int64_t now = mSys.nowMs();
    int due = -1;
    for (Button* button : {&mPlay, &mConference}) {
        if (!button->down || button->longSent) {
            continue;
        }
        // The hold is judged at the check instants press + k * kHoldCheckMs, whenever the
        // thread got round to them.
        while (button->nextCheckMs <= now) {
            if (button->nextCheckMs - button->pressMs >= button->holdMs) {
                button->longSent = true;
                mSink.push_event(KeyRecord(button->longValue));
                break;
            }
            button->nextCheckMs += kHoldCheckMs;
        }
        // The loop above has moved nextCheckMs past now, so the wait is at least 1 ms and the
        // listener does not spin.
        if (!button->longSent) {
            const int wait = static_cast<int>(button->nextCheckMs - now);
            due = due < 0 ? wait : std::min(due, wait);
        }
    }
    return due;
}

}  // namespace KFSYS
