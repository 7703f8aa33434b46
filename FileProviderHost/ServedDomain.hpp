// The domain this process serves, for the log lines that must say which account they are about
// ("Upload failed for Work (3F2504E0-...)"): a domain process serves one domain for its life, and
// the daemon's log holds the lines of every one of them. Set by the domain process before it
// serves; until then the label is empty.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

#include "Platform/FileProvider/Types.hpp"

namespace corvane::host {

void setServedDomain(const fp::Domain& domain);

// "Work (3F2504E0-...)", its display name and identifier; "this domain" before any is set.
std::string servedDomainLabel();

}  // namespace corvane::host
