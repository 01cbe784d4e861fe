// The debug switches of "/tmp/debug.conf": which media dumps to write and where, and the statistics line.
#pragma once

#include <string>

// Loaded by its owner on one thread, then queried; a later change of the file counts only
// after the next load. Not safe to load on one thread while another queries.
class DebuggerSetting {
public:
    static constexpr const char* kConfigPath = "/tmp/debug.conf";  // under the root prefix
    static constexpr int kMaxConfigBytes = 4095;
    static constexpr int kDefaultRawCount = 10;

    struct SettingInfo {
        bool performance = false;
        std::string outputPath;
        bool thumbnail = false;
        std::string thumbnailOutput;
        bool encoded = false;
        std::string encodedOutput;
        bool raw = false;
        std::string rawOutput;
        int rawCount = 0;
        bool audioRecord = false;
        std::string audioRecordOutput;
        bool vcAudioRecord = false;
        std::string vcAudioRecordOutput;
        bool vcAudioPlayback = false;
        std::string vcAudioPlaybackOutput;
    };

    DebuggerSetting() = default;
    virtual ~DebuggerSetting() = default;

    // Loads the file; initialised when that succeeded.
    bool Init();
    // False when the file cannot be opened. An empty or unparsable file keeps the settings
    // and gives true; entries absent from the file keep their previous values.
    bool loadCertificate();
    void Uninit() { mInitialised = false; }

    bool IsOutputPerforInfo() const { return mInfo.performance; }
    // False, path untouched, when the entry is off or the output path or its name is
    // empty; else path := output path + name (no separator added) and true.
    bool IsDumpThumbnailScreen(std::string& path) const;
    bool IsDumpEncodedScreen(std::string& path) const;
    bool IsDumpRawScreen(std::string& path, int& count) const;
    bool IsDumpRecordAudio(std::string& path) const;
    bool IsDumpRecordVCAudio(std::string& path) const;
    bool IsDumpPlaybackVCAudio(std::string& path) const;

    bool IsInitial() const { return mInitialised; }
    bool IsLoaded() const { return mLoaded; }
    const SettingInfo& GetSettingInfo() const { return mInfo; }

private:
    bool query(bool enabled, const std::string& name, std::string& path) const;

    SettingInfo mInfo;
    bool mInitialised = false;
    bool mLoaded = false;
};
