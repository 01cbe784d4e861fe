// Exit statuses of brindo.
#pragma once

// The dump was written (a service dump with its payload); also after --help.
constexpr int kExitOk = 0;
// Writing the dump to standard output failed.
constexpr int kExitWriteFailed = 1;
// The dump service was unreachable, refused the request, or its reply was cut short,
// refused or late (header and footer are still printed); or the request could not be made.
constexpr int kExitServiceFailed = 2;
