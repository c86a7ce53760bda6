#pragma once

namespace murvo::testing {

// A TCP port on 127.0.0.1 that nothing listens on just now, so connecting to it is refused.
int unused_local_port();

}  // namespace murvo::testing
