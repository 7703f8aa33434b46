// Provisional: the transfer rows of downloads and uploads, without progress sampling. Replaced
// by the full reporter.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/Progress.hpp"

namespace corvane {

class TransferReporter {
  public:
    TransferReporter(std::shared_ptr<MetadataStore> store, std::function<void()> notifyChanged,
                     const platform::Clock& clock);

    std::string begin(const std::string& filename, TransferRecord::Direction direction,
                      std::int64_t bytesTotal, std::shared_ptr<fp::Progress> progress);
    void finish(const std::string& id, std::exception_ptr error);

  private:
    std::shared_ptr<MetadataStore> store_;
    std::function<void()> notifyChanged_;
    const platform::Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<fp::Progress>> active_;  // guarded by mutex_
};

}  // namespace corvane
