// What a domain's ItemWriter is built from: the account's objects, made once by the extension
// when it builds its back end and handed to ProviderEnvironment::makeWriter.
//
// Thread safety: a value; the objects it shares are thread-safe themselves.
#pragma once

#include <memory>
#include <string>

#include "CorvaneProvider/TransferReporter.hpp"
#include "MetadataStore/MetadataStore.hpp"
#include "Platform/Logger.hpp"
#include "S3Client/S3HTTPClient.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane {

struct WriterParts {
    AccountConfig config;
    std::shared_ptr<S3HTTPClient> client;
    std::shared_ptr<MetadataStore> store;
    std::string rootPrefix;
    platform::Logger log;
    std::shared_ptr<TransferReporter> reporter;
};

}  // namespace corvane
