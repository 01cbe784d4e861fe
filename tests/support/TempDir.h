// A fresh directory under the system's temp dir, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace TSL::Test {

class TempDir final {
public:
    // Aborts the test binary when the directory cannot be made.
    explicit TempDir(const char* prefix = "tsl-test");
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string mPath;
};

}  // namespace TSL::Test
