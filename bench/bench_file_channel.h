#pragma once

#include "runtime/file_channel.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace varnex::bench_support {

// The host's files channel as the benches run it: the session approved, with authority, and never closed;
// a session end the channel asks for stops the bench, since the run would measure nothing after it.
inline void runApproved(runtime::FileChannel& files) {
  files.conditions = [] {
    return runtime::TransferConditions{.closed = false, .approved = true, .authority = true};
  };
  files.closeSession = [](std::string_view reason) {
    std::fprintf(stderr, "the session would end: %.*s\n", int(reason.size()), reason.data());
    std::exit(1);
  };
}

}  // namespace varnex::bench_support
