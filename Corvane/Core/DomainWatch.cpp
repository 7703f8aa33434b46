/*
 * Polls the daemon on the main queue. start() arranges a repeating ask(), which sends getDomains
 * and posts the answer back to the main queue. The answer records the failure or the unmounted
 * folders, then asks for pending changes of each mounted domain. Those answers are tagged with the
 * question's round, and asking_ is cleared once the last has come in, so the next tick can ask
 * again. isMountPoint reads the kernel's mount table by line to tell whether a path is a mount
 * point.
 */
#include "Corvane/Core/DomainWatch.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::app {

std::shared_ptr<DomainWatch> DomainWatch::create(Dependencies dependencies) {
    // `new` rather than make_shared, because the constructor is private.
    return std::shared_ptr<DomainWatch>(new DomainWatch(std::move(dependencies)));
}

DomainWatch::DomainWatch(Dependencies dependencies) : deps_(std::move(dependencies)) {}

DomainWatch::~DomainWatch() {
    // Cancels the repeating tick; answers already posted find the weak pointer expired and do
    // nothing.
    if (timer_) {
        deps_.queue.cancel(*timer_);
    }
}

void DomainWatch::start() {
    // A second start() is a no-op.
    if (timer_) {
        return;
    }
    std::weak_ptr<DomainWatch> weak = weak_from_this();
    timer_ = deps_.queue.scheduleRepeating(kInterval, std::chrono::seconds(0), [weak] {
        if (auto self = weak.lock()) {
            self->ask();
        }
    });
    // Asks at once; a tick arriving while this question is out stops at asking_.
    ask();
}

void DomainWatch::ask() {
    if (asking_) {
        return;
    }
    asking_ = true;
    // round_ moves on only for a question actually sent.
    ++round_;
    std::weak_ptr<DomainWatch> weak = weak_from_this();
    auto& queue = deps_.queue;
    // The service's completion may run on any thread, so it touches nothing of the watch and only
    // posts to the main queue, where the weak pointer is locked.
    deps_.service.getDomains(
        [weak, &queue](std::vector<fp::Domain> domains, std::exception_ptr error) {
            queue.post([weak, domains = std::move(domains), error]() mutable {
                if (auto self = weak.lock()) {
                    self->domainsAnswered(std::move(domains), error);
                }
            });
        });
}

void DomainWatch::domainsAnswered(std::vector<fp::Domain> domains, std::exception_ptr error) {
    // Snapshots for announce(), which compares against them.
    const auto failureBefore = daemonFailure_;
    const auto unmountedBefore = unmounted_;
    const auto waitingBefore = waiting_;
    const auto announce = [&] {
        // The views redraw on every announcement: only a change is announced.
        if (daemonFailure_ != failureBefore || unmounted_ != unmountedBefore ||
            waiting_ != waitingBefore) {
            changed.emit();
        }
    };
    if (error) {
        // The client started the daemon again, or could not: until it answers, none of the
        // folders is there.
        daemonFailure_ = describeError(error);
        // domains_ is kept from the last answer, so every known folder is listed as missing;
        // waiting_ is left as it was.
        unmounted_.clear();
        for (const auto& domain : domains_) {
            unmounted_.push_back(domain.displayName);
        }
        // Clearing asking_ lets the next tick ask again, which is what restarts the daemon.
        asking_ = false;
        announce();
        return;
    }
    daemonFailure_.reset();
    domains_ = std::move(domains);
    unmounted_.clear();
    // Counted only where the domain's process serves its folder: for any other the daemon opens
    // the replica itself, which would hold off a process starting on it.
    std::vector<std::string> counted;
    for (const auto& domain : domains_) {
        if (deps_.isMounted && !deps_.isMounted(domain)) {
            unmounted_.push_back(domain.displayName);
        } else {
            counted.push_back(domain.identifier);
        }
    }
    // Answers of domains no longer registered go.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const bool registered = std::any_of(domains_.begin(), domains_.end(), [&](const auto& d) {
            return d.identifier == it->first;
        });
        it = registered ? std::next(it) : waiting_.erase(it);
    }
    countsOut_ = counted.size();
    // With no domain to count, the question ends here; otherwise the last count answer ends it.
    if (countsOut_ == 0) {
        asking_ = false;
    }
    announce();
    if (countsOut_ == 0) {
        return;
    }
    std::weak_ptr<DomainWatch> weak = weak_from_this();
    auto& queue = deps_.queue;
    // Captured so that counts from an earlier question, arriving late, are dropped.
    const auto round = round_;
    for (const auto& identifier : counted) {
        deps_.service.pendingChanges(
            identifier, [weak, &queue, round, identifier](host::PendingChanges changes,
                                                          std::exception_ptr failure) {
                queue.post([weak, round, identifier, changes = std::move(changes), failure] {
                    if (auto self = weak.lock()) {
                        self->pendingAnswered(round, identifier, changes, failure);
                    }
                });
            });
    }
}

void DomainWatch::pendingAnswered(std::uint64_t round, const std::string& identifier,
                                  host::PendingChanges changes, std::exception_ptr error) {
    // A stale answer neither changes waiting_ nor lowers countsOut_, which belongs to the current
    // question.
    if (round != round_) {
        return;
    }
    const auto before = waiting(identifier);
    // Failure, or a count that could not be learned, removes the entry; a count of zero is kept as
    // an answer.
    if (error || !changes.files) {
        waiting_.erase(identifier);
    } else {
        waiting_[identifier] = std::move(changes);
    }
    // The check for zero keeps the count from wrapping below zero.
    if (countsOut_ > 0 && --countsOut_ == 0) {
        asking_ = false;
    }
    if (waiting(identifier) != before) {
        changed.emit();  // only a change: the views redraw on every announcement
    }
}

std::optional<std::string> DomainWatch::mountProblem() const {
    // Daemon failure with known domains gives the names instead: last known A and B yield "Not
    // mounted: A, B"; the failure text shows only when no domain was ever known.
    if (daemonFailure_ && unmounted_.empty()) {
        return daemonFailure_;
    }
    if (unmounted_.empty()) {
        return std::nullopt;
    }
    std::string names;
    for (const auto& name : unmounted_) {
        // For {"Work", "Photos"} this builds "Work, Photos".
        names += (names.empty() ? "" : ", ") + name;
    }
    return std::string(kNotMountedPrefix) + names;
}

std::optional<host::PendingChanges> DomainWatch::waiting(const std::string& identifier) const {
    if (const auto found = waiting_.find(identifier); found != waiting_.end()) {
        return found->second;
    }
    return std::nullopt;
}

namespace {

// A mount table field with its "\ooo" escapes (of blank, tab, newline and backslash) undone.
std::string unescapedField(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three more characters after the backslash; one that is not three octal
        // digits stays as typed, backslash included. For example, "a\040b" becomes "a b".
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                text.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

}  // namespace

bool isMountPoint(const std::filesystem::path& mountPoint, const std::filesystem::path& mountInfo) {
    // An unreadable table fails the first getline, and the answer is false.
    std::ifstream table(mountInfo);
    auto normal = mountPoint.lexically_normal();
    // The root "/" has no relative path and stays as it is.
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();  // "/a/b/" is "/a/b"
    }
    const std::string wanted = normal.string();
    std::string line;
    while (std::getline(table, line)) {
        // id, parent id, device, root, mount point, ...
        std::istringstream fields(line);
        std::string field;
        int count = 0;
        // Lines with fewer than five fields never match.
        while (count < 5 && fields >> field) {
            ++count;
        }
        // The comparison is by exact text: lexically_normal does not resolve symbolic links, so
        // the path must be written as the table has it.
        if (count == 5 && unescapedField(field) == wanted) {
            return true;
        }
    }
    return false;
}

}  // namespace corvane::app
