// The two status LEDs behind the AW9106 driver's register file: patterns, the blink worker, effects.
#include "led_control.h"

#include "Log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace KFSYS {
namespace {

// Colour table: the channel values a, b and c of each index.
struct Colour {
    uint8_t a, b, c;
};
// Index 0 is zero in all three channels, so showing it turns an LED off. The array size is tied to
// kColourCount, the same bound ValidIndex checks before a caller's index reaches this table.
constexpr std::array<Colour, kColourCount> kColours = {{
    {0x00, 0x00, 0x00},
    {0x00, 0x11, 0x00},
    {0x55, 0x00, 0x00},
    {0x00, 0x00, 0xaa},
    {0xff, 0xff, 0xff},
    {0x0a, 0x0a, 0x20},
    {0x60, 0x00, 0x50},
    {0x5a, 0x0a, 0x00},
    {0x0a, 0x0a, 0x20},
    {0x00, 0x08, 0x00},
}};

// Channel registers of each LED: where a, b and c go. A colour is shown a, b, c; an LED is
// cleared in register order (b, a, c).
struct Channels {
    uint8_t a, b, c;
};
constexpr std::array<Channels, 2> kChannels = {{{0x21, 0x20, 0x22}, {0x24, 0x23, 0x25}}};

constexpr uint8_t kRegMode1 = 0x12;
constexpr uint8_t kRegMode2 = 0x13;
constexpr uint8_t kRegBreath2 = 0x02;
constexpr uint8_t kRegBreath1 = 0x03;
constexpr uint8_t kRegFade1 = 0x14;
constexpr uint8_t kRegFade2 = 0x15;
constexpr uint8_t kFade1On = 0x3f;
constexpr uint8_t kFade2On = 0x09;

constexpr int kBreathStepMs = 1000;
constexpr int kEffectSettleMs = 200;
constexpr int kBlinkFirstShowMs = 500;
// The longest text writeReg makes is "0xff 0xff", nine characters and the terminator.
constexpr size_t kMaxRegText = 16;

struct Breath {
    uint8_t reg;
    uint8_t value;
};

// The breathing register and value of a colour index on each LED.
Breath BreathOf(int led, int index)
{
    // Here led counts from 0, and this LED uses kRegBreath1 for every index. Index 3 gives {0x03,
    // 4}; an index outside 1 to 5 falls back to 7 instead of reading past the table.
    if (led == 0) {
        static constexpr uint8_t kValues[] = {1, 2, 4, 7, 5};
        return {kRegBreath1, index >= 1 && index <= 5 ? kValues[index - 1] : uint8_t{7}};
    }
    // The second LED has its values spread over two registers: index 1 sits in kRegBreath1, the
    // rest in kRegBreath2. Code that turns its breathing off without knowing the index has to
    // clear both.
    switch (index) {
    case 1: return {kRegBreath1, 8};
    case 2: return {kRegBreath2, 1};
    case 3: return {kRegBreath2, 2};
    default: return {kRegBreath2, 11};
    }
}

bool ValidIndex(int index)
{
    return index >= 0 && index < kColourCount;
}

void Join(std::thread& thread)
{
    if (thread.joinable()) {
        thread.join();
    }
}

}  // namespace

bool file_register_sink::open()
{
    if (isOpen()) {
        return true;
    }
    // There is no O_CREAT, so the open fails while the driver has not made its file, and callers
    // can retry.
    const int fd = ::open(mPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    mFd.store(fd);
    return true;
}

int file_register_sink::write(const char* text, size_t length)
{
    const ssize_t n = ::write(mFd.load(), text, length);
    if (n < 0) {
        return errno;
    }
    // One write call stands for one register, so a short write is reported as EIO and the rest is
    // not sent on its own.
    return n == static_cast<ssize_t>(length) ? 0 : EIO;
}

void file_register_sink::close()
{
    // The exchange takes the descriptor out before closing it, so a second close, such as the one
    // from the destructor, finds -1 and does nothing.
    const int fd = mFd.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

led_control::led_control(std::unique_ptr<register_sink> sink, SysOps& sys) : mSink(std::move(sink)), mSys(sys)
{
    // The open comes before the sleep, so a file that is already there costs no wait.
    for (int attempt = 0; attempt < kOpenAttempts && !mSink->open(); ++attempt) {
        mSys.sleepMs(kOpenRetryMs);
    }
    if (mSink->isOpen()) {
        resetRegisters();
    } else {
        Log(LOG_ERR, "%s - register file not there, running without LEDs until it is\n", "led_control");
    }
}

led_control::~led_control()
{
    // The order matters: the worker and then the effect threads must have ended before the
    // registers are reset, or one of them could light an LED again. The sink closes last because
    // the reset still writes through it.
    mRunning.store(false);
    Join(mWorker);
    stopEffects();
    resetRegisters();
    mSink->close();
}

void led_control::startWorker()
{
    if (mWorker.joinable()) {
        return;
    }
    // Raised before the thread exists; otherwise workerLoop could see false and end at once.
    mRunning.store(true);
    mWorker = std::thread(&led_control::workerLoop, this);
}

void led_control::workerLoop()
{
    while (mRunning.load()) {
        tick();
        mSys.sleepMs(kTickMs, &mRunning);
    }
}

bool led_control::setLED1Ex(bool blink, int colourA, int colourB)
{
    return setPattern(0, blink, colourA, colourB, "setLED1Ex");
}

bool led_control::setLED2Ex(bool blink, int colourA, int colourB)
{
    return setPattern(1, blink, colourA, colourB, "setLED2Ex");
}

// Returning true means the pattern was stored, not that it was shown. The colours are not checked
// here; openLightEx turns down an index outside the table when the worker gets to it.
bool led_control::setPattern(int led, bool blink, int colourA, int colourB, const char* name)
{
    Log(LOG_NOTICE, "%s - color A/B: %d/%d, blink: %d\n", name, colourA, colourB, blink ? 1 : 0);
    {
        std::lock_guard<std::mutex> lock(mLeds[led].lock);
        mLeds[led].pattern = {blink, colourA, colourB};
    }
    // Raised after the pattern is stored. With tick clearing the flag before it reads, a new
    // pattern is seen either in this tick or in the next.
    mChanged.store(true);
    return true;
}

void led_control::tick()
{
    if (!mSink->isOpen()) {
        // The countdown starts at 0, so the first tick with a closed file tries at once. A failed
        // try sets it to 10: nine ticks return here and the tenth tries again, about once a
        // second.
        if (--mReopenCountdown > 0) {
            return;
        }
        mReopenCountdown = kReopenTicks;
        if (!mSink->open()) {
            fdValid("workerLoop");
            return;
        }
        // The driver came late: start from dark registers and show the patterns again.
        resetRegisters();
        mChanged.store(true);
    }
    // Taken and cleared in one step, before the patterns are read: a pattern set while this
    // tick writes raises the flag again for the next tick instead of being lost.
    const bool changed = mChanged.exchange(false);
    // The patterns are copied under their locks, so setLED1Ex and setLED2Ex never wait for
    // register writes.
    Pattern patterns[2];
    for (int led = 0; led < 2; ++led) {
        std::lock_guard<std::mutex> lock(mLeds[led].lock);
        patterns[led] = mLeds[led].pattern;
    }
    for (int led = 0; led < 2; ++led) {
        // A blinking LED is stepped on every tick. A steady one is written just when the flag was
        // up, and since both LEDs share that flag, a new pattern for one also rewrites the other
        // if it is steady.
        if (patterns[led].blink) {
            blinkStep(led, patterns[led]);
        } else if (changed) {
            openLightEx(led, patterns[led].colourA, led == 0 ? "openLED1LightEx" : "openLED2LightEx");
            mLeds[led].onShow = patterns[led].colourA;
        }
    }
}

void led_control::blinkStep(int led, const Pattern& pattern)
{
    Led& l = mLeds[led];
    // From 500 in steps of 100, five ticks count down and the sixth changes the colour, so each
    // colour stays for about 600 ms. A new pattern does not restart the count, so it may wait that
    // long for its first colour.
    if (l.blinkCounter > 0) {
        l.blinkCounter -= kBlinkCounterStep;
        return;
    }
    // With A=1, B=2 and 0 on show, the steps give 1, 2, 1, 2. Any colour on show other than A
    // leads to A, which is how a new pattern starts on its first colour.
    const int next = l.onShow == pattern.colourA ? pattern.colourB : pattern.colourA;
    openLightEx(led, next, led == 0 ? "openLED1LightEx" : "openLED2LightEx");
    l.onShow = next;
    l.blinkCounter = kBlinkCounterStart;
}

bool led_control::fdValid(const char* name)
{
    if (mSink->isOpen()) {
        mInvalidLogged.store(false);
        return true;
    }
    // Once per outage: the worker would otherwise log it ten times a second.
    if (!mInvalidLogged.exchange(true)) {
        Log(LOG_ERR, "%s - fd is invalid\n", name);
    }
    return false;
}

bool led_control::writeReg(uint8_t reg, uint8_t value, const char* name)
{
    // Every register write passes through this check, so with the file closed the light operations
    // return false and send nothing.
    if (!fdValid(name)) {
        return false;
    }
    char text[kMaxRegText];
    const int length = snprintf(text, sizeof text, "0x%x 0x%x", reg, value);
    const int error = mSink->write(text, static_cast<size_t>(length));
    if (error != 0) {
        Log(LOG_ERR, "%s - write data failed: %d\n", "REG_COMMAND", error);
        return false;
    }
    return true;
}

bool led_control::closeLight(int led, const char* name)
{
    const Channels& ch = kChannels[led];
    // The first failed write ends the sequence, and current keeps its old index because not all
    // channels are known to be dark.
    if (!writeReg(ch.b, 0, name) || !writeReg(ch.a, 0, name) || !writeReg(ch.c, 0, name)) {
        return false;
    }
    mLeds[led].current.store(0);
    return true;
}

bool led_control::writeColour(int led, int index, const char* name)
{
    const Channels& ch = kChannels[led];
    const Colour& colour = kColours[index];
    // For the second LED and index 2 this sends "0x24 0x55", "0x23 0x0" and "0x25 0x0". The index
    // must already be valid; the table is read without a check.
    return writeReg(ch.a, colour.a, name) && writeReg(ch.b, colour.b, name) && writeReg(ch.c, colour.c, name);
}

bool led_control::openLightEx(int led, int index, const char* name)
{
    if (!ValidIndex(index)) {
        return false;
    }
    if (!closeLight(led, name)) {
        return false;
    }
    // The index is recorded after closeLight, which sets current to 0. Just valid indexes and 0
    // are ever stored there, and openLight relies on that when it shows the other LED's colour
    // again.
    mLeds[led].current.store(index);
    return writeColour(led, index, name);
}

void led_control::resetRegisters()
{
    // The flags go down before the first write, and even if the file is closed, so breathing and
    // blinking threads leave their loops. The setBlinkingSync thread ends too, since it watches
    // both breathing flags. Nothing is joined here.
    for (auto& led : mLeds) {
        led.breathing.store(false);
        led.blinking.store(false);
    }
    static constexpr uint8_t kModeRegs[] = {kRegMode1, kRegMode2, kRegBreath2, kRegBreath1, kRegFade1};
    for (uint8_t reg : kModeRegs) {
        if (!writeReg(reg, 0, "resetRegisters")) {
            return;
        }
    }
    // Reached when all mode registers took their 0; after a failed write smartFade keeps its
    // former value.
    mSmartFade.store(false);
    for (int led = 0; led < 2; ++led) {
        if (!closeLight(led, "resetRegisters")) {
            return;
        }
    }
}

void led_control::turnOnSmartFadeMode()
{
    // The mode counts as on after both writes succeed, and enableBreath refuses to start without
    // it.
    if (writeReg(kRegFade1, kFade1On, "turnOnSmartFadeMode") && writeReg(kRegFade2, kFade2On, "turnOnSmartFadeMode")) {
        mSmartFade.store(true);
    }
}

void led_control::turnOffSmartFadeMode()
{
    const char* name = "turnOffSmartFadeMode";
    disableLED1Breath();
    disableLED2Breath();
    if (!writeReg(kRegFade1, 0, name)) {
        return;
    }
    for (int led = 0; led < 2; ++led) {
        if (!closeLight(led, name)) {
            return;
        }
    }
    mSmartFade.store(false);
}

void led_control::disableLED1Breath()
{
    mLeds[0].breathing.store(false);
    if (writeReg(kRegBreath1, 0, "disableLED1Breath")) {
        mLeds[0].current.store(0);
    }
}

void led_control::disableLED2Breath()
{
    mLeds[1].breathing.store(false);
    // Both registers are cleared because BreathOf may have put this LED's value in either one.
    if (writeReg(kRegBreath2, 0, "disableLED2Breath") && writeReg(kRegBreath1, 0, "disableLED2Breath")) {
        mLeds[1].current.store(0);
    }
}

void led_control::enableBreath(int led, int index)
{
    if (!mSmartFade.load()) {
        Log(LOG_ERR, "Please switch to smart-fade mode first!!\n");
        return;
    }
    Led& l = mLeds[led];
    // The old thread must be joined before the flag is raised again; otherwise it could miss the
    // change and keep looping, and the join would not return.
    l.breathing.store(false);
    Join(l.breathThread);
    const Breath breath = BreathOf(led, index);
    const char* name = led == 0 ? "enableLED1Breath" : "enableLED2Breath";
    l.breathing.store(true);
    l.breathThread = std::thread([this, &l, breath, name] {
        // One cycle is the value for 1000 ms, then 0 for 1000 ms. Both sleeps are given the flag,
        // so clearing it stops the wait as well as the loop.
        while (l.breathing.load()) {
            writeReg(breath.reg, breath.value, name);
            if (!mSys.sleepMs(kBreathStepMs, &l.breathing)) {
                break;
            }
            writeReg(breath.reg, 0, name);
            mSys.sleepMs(kBreathStepMs, &l.breathing);
        }
    });
    mSys.sleepMs(kEffectSettleMs);
}

void led_control::setBlinkingSync(int led1Index, int led2Index)
{
    // This clears both breathing flags, which lets the joins of the breathing threads below
    // return.
    resetRegisters();
    mSyncRunning.store(false);
    Join(mSyncThread);
    for (auto& led : mLeds) {
        Join(led.breathThread);
    }
    turnOnSmartFadeMode();
    const Breath one = BreathOf(0, led1Index);
    const Breath two = BreathOf(1, led2Index);
    mLeds[0].breathing.store(true);
    mLeds[1].breathing.store(true);
    mSyncRunning.store(true);
    mSyncThread = std::thread([this, one, two] {
        const char* name = "setBlinkingSync";
        // Clearing any one of the three flags ends the effect. It is asked again after the first
        // sleep because that sleep watches mSyncRunning alone.
        auto both = [this] { return mSyncRunning.load() && mLeds[0].breathing.load() && mLeds[1].breathing.load(); };
        while (both()) {
            writeReg(one.reg, one.value, name);
            writeReg(two.reg, two.value, name);
            if (!mSys.sleepMs(kBreathStepMs, &mSyncRunning) || !both()) {
                break;
            }
            writeReg(two.reg, 0, name);
            // The first LED's register is kRegBreath1 for every index, so this is its off step.
            writeReg(kRegBreath1, 0, name);
            mSys.sleepMs(kBreathStepMs, &mSyncRunning);
        }
    });
    mSys.sleepMs(kEffectSettleMs);
}

void led_control::enableBlinking(int led, int colourA, int colourB, int periodMs)
{
    Led& l = mLeds[led];
    l.blinking.store(false);
    Join(l.blinkThread);
    l.blinking.store(true);
    l.blinkThread = std::thread([this, &l, led, colourA, colourB, periodMs] {
        // Colour A shows for 500 ms, then B and A take turns for periodMs each. With a period of 0
        // or less the waits in the loop are skipped.
        openLight(led, colourA);
        if (!mSys.sleepMs(kBlinkFirstShowMs, &l.blinking)) {
            return;
        }
        while (l.blinking.load()) {
            openLight(led, colourB);
            if (periodMs > 0 && !mSys.sleepMs(periodMs, &l.blinking)) {
                break;
            }
            openLight(led, colourA);
            if (periodMs > 0) {
                mSys.sleepMs(periodMs, &l.blinking);
            }
        }
    });
    mSys.sleepMs(kEffectSettleMs);
}

void led_control::stopBlinking(int led)
{
    mLeds[led].current.store(0);
    mLeds[led].blinking.store(false);
}

void led_control::openLight(int led, int index)
{
    if (!ValidIndex(index)) {
        return;
    }
    const int other = 1 - led;
    const char* name = led == 0 ? "openLED1Light" : "openLED2Light";
    // closeLight sets the other LED's current to 0, so its index is saved first, then stored and
    // shown again. If the other LED holds 3, it goes dark, gets colour 3 back, and then this LED
    // is lit.
    const int otherIndex = mLeds[other].current.load();
    if (!closeLight(other, name)) {
        return;
    }
    mLeds[other].current.store(otherIndex);
    if (!writeColour(other, otherIndex, name)) {
        return;
    }
    openLightEx(led, index, name);
}

void led_control::openLEDLight(int led, int index)
{
    if (led != 1 && led != 2) {
        Log(LOG_ERR, "%s - Unsupport LED index!\n", "openLEDLight");
        return;
    }
    // Callers count the LEDs from 1, the arrays from 0.
    openLight(led - 1, index);
}

void led_control::closeLEDLight(int led)
{
    if (led != 1 && led != 2) {
        Log(LOG_ERR, "%s - Unsupport LED index!\n", "closeLEDLight");
        return;
    }
    closeLight(led - 1, led == 1 ? "closeLED1Light" : "closeLED2Light");
}

void led_control::setMode(int led, int index, bool breathing)
{
    resetRegisters();
    if (breathing) {
        // Smart-fade mode has to come first, because enableBreath returns with an error without
        // it.
        turnOnSmartFadeMode();
        enableBreath(led, index);
    } else {
        turnOffSmartFadeMode();
        openLight(led, index);
    }
}

void led_control::stopEffects()
{
    // All flags go down before the first join, so the threads wind down together and not one after
    // another.
    mSyncRunning.store(false);
    for (auto& led : mLeds) {
        led.breathing.store(false);
        led.blinking.store(false);
    }
    Join(mSyncThread);
    for (auto& led : mLeds) {
        Join(led.breathThread);
        Join(led.blinkThread);
    }
}

}  // namespace KFSYS
