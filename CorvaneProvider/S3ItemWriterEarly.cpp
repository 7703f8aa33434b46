// A write handed a commit gate: a file that goes up in parts sends them while the gate is
// undecided, and only its completion (with every look that decides where and over what it
// lands) waits for the gate. Part of S3ItemWriter (S3ItemWriter.hpp).
#include "CorvaneProvider/S3ItemWriter.hpp"
#include "CorvaneProvider/TransferReporter.hpp"
#include "Platform/Errors.hpp"
#include "S3Client/ModificationTime.hpp"

namespace corvane {

std::optional<S3ItemWriter::EarlyUpload> S3ItemWriter::passGate(
    const platform::CommitGate* gate, const std::optional<std::filesystem::path>& contents,
    const std::string& key, const std::string& filename,
    std::optional<platform::Date> modificationDate, const std::shared_ptr<fp::Progress>& progress,
    const std::optional<ItemRecord>& existing, std::stop_token stop) {
    if (!gate) {
        return std::nullopt;
    }
    std::error_code sizeError;
    const auto size = contents ? std::filesystem::file_size(*contents, sizeError) : 0;
    std::optional<EarlyUpload> early;
    if (contents && !sizeError && uploader_.inParts(static_cast<std::int64_t>(size))) {
        early.emplace();
        if (reporter_) {
            early->transferId = reporter_->begin(filename, TransferRecord::Direction::upload,
                                                 static_cast<std::int64_t>(size), progress);
        }
        try {
            early->opId =
                addPendingOp(PendingOp::OpType::upload,
                             existing ? std::optional<std::string>(existing->id) : std::nullopt,
                             std::nullopt, key, std::nullopt);
            early->staged = uploader_.stage(
                *contents, key, ObjectMetadata::withMtime(modificationDate), progress.get(),
                [&](const std::string& uploadId) {
                    try {
                        store_->setPendingOpUploadId(early->opId, uploadId);
                    } catch (...) {
                        // without it a crash leaves parts behind; the upload itself goes on
                    }
                    checkpoint("uploadIdRecorded", key);
                },
                stop);
        } catch (...) {
            // The stage aborted what it began, as upload() does.
            if (early->opId >= 0) {
                dropPendingOp(early->opId);
            }
            if (early->transferId) {
                reporter_->finish(*early->transferId, std::current_exception());
            }
            throw;
        }
        checkpoint("earlyStaged", key);
    }
    platform::CommitGate::Verdict verdict = platform::CommitGate::Verdict::abandoned;
    try {
        verdict = gate->wait(stop);
    } catch (...) {
        if (early) {
            dropEarly(*early);
        }
        throw;
    }
    if (verdict != platform::CommitGate::Verdict::go) {
        if (early) {
            dropEarly(*early);
        }
        log_.info("write of %{private}s abandoned before its completion", key);
        throw platform::CancellationError();
    }
    return early;
}

void S3ItemWriter::dropEarly(EarlyUpload& early) noexcept {
    if (early.taken) {
        return;
    }
    early.taken = true;
    if (uploader_.abandon(early.staged)) {
        dropPendingOp(early.opId);
    }
    if (early.transferId) {
        try {
            reporter_->withdraw(*early.transferId);
        } catch (...) {
            // only the transfer list shows it a while longer
        }
    }
}

}  // namespace corvane
