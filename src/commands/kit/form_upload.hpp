#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "api/multipart.hpp"
#include "cli/command.hpp"
#include "core/error.hpp"

namespace tavrin::cmd {

// One local file sent as a multipart/form-data form: the form's fields in
// the order given, then the file as the part "file", named by the base name
// of its path and sent as application/octet-stream. The whole form is built
// in memory before it goes.
class FormUpload {
  public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // The form under a fresh random boundary, up to the file part's content,
    // with room for `contentSize` bytes of it: content appended within that
    // is never copied again.
    static Result<FormUpload> start(std::span<const Field> fields, const std::string& filePath,
                                    std::size_t contentSize);

    // The file part's content is appended here.
    std::string& content() { return form_.content(); }

    // What goes to the service: a POST to `path` (below the API prefix),
    // with the idempotency key unless it is empty.
    struct Target {
        std::string path;
        std::string idempotencyKey;
    };
    // Closes the form and sends it under the run's context, with the upload
    // status line on standard error while the body goes out; prints the
    // answer and a newline (an empty answer too).
    Status send(const cli::Invocation& run, api::ApiClients& api, const Target& target) &&;

  private:
    FormUpload(api::MultipartBody form, std::string fileName)
        : form_(std::move(form)), fileName_(std::move(fileName)) {}

    api::MultipartBody form_;
    std::string fileName_;
};

}  // namespace tavrin::cmd
