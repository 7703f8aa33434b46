/*
 * Keeps the label in a function-local static string behind its own function-local mutex; each set
 * replaces it whole, and each read copies it under the lock.
 */
#include "FileProviderHost/ServedDomain.hpp"

#include <mutex>

namespace corvane::host {
namespace {

std::mutex& labelMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& label() {
    static std::string text;  // guarded by labelMutex()
    return text;
}

}  // namespace

void setServedDomain(const fp::Domain& domain) {
    std::lock_guard lock(labelMutex());
    label() = domain.displayName + " (" + domain.identifier + ")";
}

std::string servedDomainLabel() {
    std::lock_guard lock(labelMutex());
    return label().empty() ? std::string("this domain") : label();
}

}  // namespace corvane::host
