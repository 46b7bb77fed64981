// The version of this build (the release version, or the release version followed by
// "+git<date>.<time>.<commit>" for a build of a later commit): what --version shows and the
// package carries. The release version alone (ORVANE_VERSION) is what the controller and the
// version updater compare.
#pragma once

namespace core {
const char* buildVersion();
}  // namespace core
