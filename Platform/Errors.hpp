// Error types of the platform stand-ins. Each carries the text a user may read in what();
// the cause (an errno, a CURLcode, a path) travels in fields for the log.
//
// Thread safety: values only.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::platform {

// Thrown by every cancellable operation whose stop token was triggered. Never a transport or
// file error: callers treat a cancelled request differently from a failed one.
class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// The platform's file error codes that the system names. Each code list is an unscoped enum in
// a namespace of its own: FileErrorCode::noSuchFile reads as a name, compares with the stored
// number, and a bare int no longer passes for a code.
namespace FileErrorCode {
enum Code : int {
    noSuchFile = 4,
    readUnknown = 256,  // the generic read error
    writeUnknown = 512,
    invalidFileName = 514,
    featureUnsupported = 3328,
};
}  // namespace FileErrorCode

// A file-system failure with the platform's file error code. `path` and `sysErrno` are for the
// log only; what() never holds more than the description given at construction.
class FileError : public std::runtime_error {
  public:
    // The error domain a FileError travels under between processes; the writer and the reader
    // of the control socket's replies both take it from here.
    static constexpr std::string_view domain = "NSCocoaErrorDomain";

    FileError(FileErrorCode::Code code, std::string description, std::string path = {},
              int sysErrno = 0)
        : std::runtime_error(std::move(description)),
          code_(code),
          path_(std::move(path)),
          sysErrno_(sysErrno) {}

    FileErrorCode::Code code() const noexcept { return code_; }
    const std::string& path() const noexcept { return path_; }
    int sysErrno() const noexcept { return sysErrno_; }

  private:
    FileErrorCode::Code code_;
    std::string path_;
    int sysErrno_;
};

// Maps an errno of a failed file operation to a FileError once, at the seam. `writing` picks the
// generic write error for causes that have no closer code.
FileError fileErrorFromErrno(int err, const std::string& what, const std::string& path,
                             bool writing);

// The platform's URL error codes (transport failures, never HTTP statuses).
namespace UrlErrorCode {
enum Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    requestBodyStreamExhausted = -1021,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    cannotCreateFile = -3000,
    cannotWriteToFile = -3003,
};
}  // namespace UrlErrorCode

// A transport failure. `transportCode` keeps the underlying library's code and `detail` its
// message for the log; neither ever holds a header, a signature or a secret.
class UrlError : public std::runtime_error {
  public:
    UrlError(UrlErrorCode::Code code, std::string description, int transportCode = 0,
             std::string detail = {})
        : std::runtime_error(std::move(description)),
          code_(code),
          transportCode_(transportCode),
          detail_(std::move(detail)) {}

    UrlErrorCode::Code code() const noexcept { return code_; }
    int transportCode() const noexcept { return transportCode_; }
    const std::string& detail() const noexcept { return detail_; }

  private:
    UrlErrorCode::Code code_;
    int transportCode_;
    std::string detail_;
};

}  // namespace corvane::platform
