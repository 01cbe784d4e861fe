// The two status LEDs behind the AW9106 driver's register file: patterns, the blink worker, effects.
#pragma once

#include "SysOps.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace KFSYS {

// Where register writes go: the driver's file on the device, a recorder in tests. Called
// from the LED worker (and from effect threads, when one runs).
class register_sink {
public:
    virtual ~register_sink() = default;
    // Opens when closed; true when open afterwards.
    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    // One write call of the text; 0, or the errno of the failed write.
    virtual int write(const char* text, size_t length) = 0;
    virtual void close() = 0;
};

// The driver's register file, opened read-write; one write per register.
class file_register_sink final : public register_sink {
public:
    explicit file_register_sink(std::string path) : mPath(std::move(path)) {}
    ~file_register_sink() override { close(); }
    file_register_sink(const file_register_sink&) = delete;
    file_register_sink& operator=(const file_register_sink&) = delete;

    bool open() override;
    bool isOpen() const override { return mFd.load() >= 0; }
    int write(const char* text, size_t length) override;
    void close() override;

private:
    const std::string mPath;
    std::atomic<int> mFd{-1};
};

// Sets the patterns the daemon's state handlers choose; the dispatcher sees only this side.
class led_patterns {
public:
    virtual ~led_patterns() = default;
    virtual bool setLED1Ex(bool blink, int colourA, int colourB) = 0;
    virtual bool setLED2Ex(bool blink, int colourA, int colourB) = 0;
};

// Colour indexes into the colour table.
using LED_COLOR = int;
inline constexpr int kColourCount = 10;

// Threads: setLED1Ex and setLED2Ex from any thread (the dispatch thread) only store the
// pattern under that LED's mutex and raise the changed flag; the worker thread (startWorker)
// makes every register write of the patterns, one tick every kTickMs. tick() is the
// worker's one step, public so tests drive it with no worker running. The effect operations
// write from their own threads; the controller owns and joins those threads.
class led_control final : public led_patterns {
public:
    static constexpr int kTickMs = 100;
    static constexpr int kBlinkCounterStart = 500;
    static constexpr int kBlinkCounterStep = 100;
    // Start-up waits at most kOpenAttempts * kOpenRetryMs for the register file, then runs
    // without LEDs and the worker keeps trying once every kReopenTicks ticks.
    static constexpr int kOpenAttempts = 10;
    static constexpr int kOpenRetryMs = 100;
    static constexpr int kReopenTicks = 10;

    led_control(std::unique_ptr<register_sink> sink, SysOps& sys);
    // Stops the worker and the effect threads, resets the registers, closes the file.
    ~led_control() override;

    led_control(const led_control&) = delete;
    led_control& operator=(const led_control&) = delete;

    void startWorker();
    void tick();

    bool setLED1Ex(bool blink, int colourA, int colourB) override;
    bool setLED2Ex(bool blink, int colourA, int colourB) override;

    void openLED1LightEx(int index) { openLightEx(0, index, "openLED1LightEx"); }
    void openLED2LightEx(int index) { openLightEx(1, index, "openLED2LightEx"); }
    void closeLED1Light() { closeLight(0, "closeLED1Light"); }
    void closeLED2Light() { closeLight(1, "closeLED2Light"); }
    void resetRegisters();

    // Effects the daemon itself does not start.
    void turnOnSmartFadeMode();
    void turnOffSmartFadeMode();
    void enableLED1Breath(int index) { enableBreath(0, index); }
    void enableLED2Breath(int index) { enableBreath(1, index); }
    void disableLED1Breath();
    void disableLED2Breath();
    void setBlinkingSync(int led1Index, int led2Index);
    void enableLED1Blinking(int colourA, int colourB, int periodMs) { enableBlinking(0, colourA, colourB, periodMs); }
    void enableLED2Blinking(int colourA, int colourB, int periodMs) { enableBlinking(1, colourA, colourB, periodMs); }
    void stopLED1Blinking() { stopBlinking(0); }
    void stopLED2Blinking() { stopBlinking(1); }
    void openLED1Light(int index) { openLight(0, index); }
    void openLED2Light(int index) { openLight(1, index); }
    void openLEDLight(int led, int index);
    void closeLEDLight(int led);
    void setLED1Mode(int index, bool breathing) { setMode(0, index, breathing); }
    void setLED2Mode(int index, bool breathing) { setMode(1, index, breathing); }

    bool smartFade() const { return mSmartFade.load(); }

private:
    struct Pattern {
        bool blink = false;
        int colourA = 0;
        int colourB = 0;
    };
    // One LED: its pattern (guarded by lock), the worker's view and the effects' flags.
    struct Led {
        std::mutex lock;
        Pattern pattern;             // guarded by lock
        int onShow = 0;              // worker thread only
        int blinkCounter = kBlinkCounterStart;  // worker thread only
        std::atomic<int> current{0};  // index recorded by the light operations
        std::atomic<bool> breathing{false};
        std::atomic<bool> blinking{false};
        std::thread breathThread;
        std::thread blinkThread;
    };

    bool setPattern(int led, bool blink, int colourA, int colourB, const char* name);
    bool writeReg(uint8_t reg, uint8_t value, const char* name);
    bool fdValid(const char* name);
    bool openLightEx(int led, int index, const char* name);
    bool closeLight(int led, const char* name);
    bool writeColour(int led, int index, const char* name);
    void blinkStep(int led, const Pattern& pattern);
    void enableBreath(int led, int index);
    void enableBlinking(int led, int colourA, int colourB, int periodMs);
    void stopBlinking(int led);
    void openLight(int led, int index);
    void setMode(int led, int index, bool breathing);
    void stopEffects();
    void workerLoop();

    std::unique_ptr<register_sink> mSink;
    SysOps& mSys;
    std::array<Led, 2> mLeds;
    std::atomic<bool> mChanged{false};
    std::atomic<bool> mSmartFade{false};
    std::atomic<bool> mInvalidLogged{false};
    std::atomic<bool> mSyncRunning{false};
    std::thread mSyncThread;
    std::atomic<bool> mRunning{false};
    std::thread mWorker;
    int mReopenCountdown = 0;  // worker thread only
};

}  // namespace KFSYS
