// Reading "/tmp/debug.conf" into the dump switches, and the per-dump queries.
#include "DebuggerSetting.h"

#include "Json.h"
#include "RootPath.h"

#include <cstdio>
#include <memory>

namespace {

// One dump entry of the file and the fields it fills.
struct DumpEntry {
    // Pointers to members let one loop in loadCertificate fill every dump: for the "RawScreen"
    // row, mInfo.*enabled is mInfo.raw and mInfo.*output is mInfo.rawOutput.
    const char* key;
    bool DebuggerSetting::SettingInfo::*enabled;
    std::string DebuggerSetting::SettingInfo::*output;
};

using Info = DebuggerSetting::SettingInfo;
// In the order the file is read.
constexpr DumpEntry kDumpEntries[] = {
    {"ThumbnailScreen", &Info::thumbnail, &Info::thumbnailOutput},
    {"EncodedScreen", &Info::encoded, &Info::encodedOutput},
    {"RawScreen", &Info::raw, &Info::rawOutput},
    {"AudioRecord", &Info::audioRecord, &Info::audioRecordOutput},
    {"VCAudioRecord", &Info::vcAudioRecord, &Info::vcAudioRecordOutput},
    {"VCAudioPlayback", &Info::vcAudioPlayback, &Info::vcAudioPlaybackOutput},
};

struct FileCloser {
    // unique_ptr runs its deleter only on a non-null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

bool DebuggerSetting::Init()
{
    // A failed load leaves the flag alone, so after an earlier success Init still returns true
    // until Uninit clears it.
    if (loadCertificate())
        mInitialised = true;
    return mInitialised;
}

bool DebuggerSetting::loadCertificate()
{
    const std::string path = RootPath(kConfigPath);
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "r"));
    if (!file)
        return false;
    // The extra byte is room for the terminator: a full read gives n = 4095, the last index. A
    // longer file is cut there.
    char text[kMaxConfigBytes + 1] = {};
    const size_t n = fread(text, 1, kMaxConfigBytes, file.get());
    text[n] = '\0';

    TSL::Json json;
    if (n > 0 && json.parse(text) == 0) {
        // Both are assigned on every successful parse, without the hasMember check that the dump
        // entries get.
        mInfo.performance = json.getBoolValue("Performance_Info_Display", false);
        mInfo.outputPath = json.getStringValue("OutputPath", "");
        for (const DumpEntry& entry : kDumpEntries) {
            if (!json.hasMember(entry.key))
                continue;
            rapidjson::Value& object = json.getValue(entry.key);
            mInfo.*entry.enabled = json.getBoolValue(object, "Enable", false);
            mInfo.*entry.output = json.getStringValue(object, "Output", "");
            // Comparing member pointers finds the raw row, the one entry with a count. It is read
            // even when the dump is disabled.
            if (entry.enabled == &Info::raw)
                mInfo.rawCount = json.getIntValue(object, "Count", kDefaultRawCount);
        }
    }
    // Reached after a failed parse too: loaded means that the file could be opened, not that its
    // text was valid.
    mLoaded = true;
    return true;
}

bool DebuggerSetting::query(bool enabled, const std::string& name, std::string& path) const
{
    if (!enabled || mInfo.outputPath.empty() || name.empty())
        return false;
    // Plain concatenation, so the output path must bring its own slash: "/tmp/d/" and "a.pcm" give
    // "/tmp/d/a.pcm", but "/tmp/d" gives "/tmp/da.pcm".
    path = mInfo.outputPath + name;
    return true;
}

bool DebuggerSetting::IsDumpThumbnailScreen(std::string& path) const
{
    return query(mInfo.thumbnail, mInfo.thumbnailOutput, path);
}

bool DebuggerSetting::IsDumpEncodedScreen(std::string& path) const
{
    return query(mInfo.encoded, mInfo.encodedOutput, path);
}

bool DebuggerSetting::IsDumpRawScreen(std::string& path, int& count) const
{
    // count, like path, is written only on success.
    if (!query(mInfo.raw, mInfo.rawOutput, path))
        return false;
    count = mInfo.rawCount;
    return true;
}

bool DebuggerSetting::IsDumpRecordAudio(std::string& path) const
{
    return query(mInfo.audioRecord, mInfo.audioRecordOutput, path);
}

bool DebuggerSetting::IsDumpRecordVCAudio(std::string& path) const
{
    return query(mInfo.vcAudioRecord, mInfo.vcAudioRecordOutput, path);
}

bool DebuggerSetting::IsDumpPlaybackVCAudio(std::string& path) const
{
    return query(mInfo.vcAudioPlayback, mInfo.vcAudioPlaybackOutput, path);
}
