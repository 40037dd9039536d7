// Attachments of a message and the files behind pasted text and pictures.
//
//   auto a = TRY(Attachment::from_path("/home/me/shot.PNG"));        // kind image, name "shot.PNG"
//   auto p = TRY(attachments::save_pasted_image(dir, "image/png", base64, "  /tmp/cat.png "));
//
// Pasted content is private: the pasted folder is created with mode 0700 and every pasted file is a
// new file (created exclusively, mode 0600) named by a fresh UUID, so pastes never collide and
// nothing that was already there is written through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"
#include "threads/messages.h"

namespace quorbelin::threads::attachments {

using messages::Attachment;

// The media type an image's extension gives ("png", "jpg"/"jpeg", "gif", "webp", any case), taken
// after the last "." anywhere in the text; none otherwise.
std::optional<std::string_view> image_media_type(std::string_view path);

// Base64 as every picture of a message is carried (base/base64.h).
inline Result<std::string> decode_base64(std::string_view data) { return base64::decode(data); }
inline std::string encode_base64(std::string_view bytes) { return base64::encode(bytes); }

// Writes `text` to `path`, creating the file or replacing its contents; the folder must exist.
Status save_text_file(const std::filesystem::path& path, std::string_view text);

// Saves pasted text in the pasted folder; the attachment is named "Pasted text.txt".
Result<Attachment> save_pasted_text(const std::filesystem::path& pasted_dir, std::string_view text);

// Saves a pasted picture of one of the media types "image/png", "image/jpeg", "image/gif" and
// "image/webp" (exact). Named by the last component of the trimmed `name`, else "Pasted image.png"
// (with the picture's extension). An unknown media type fails before anything touches the disk.
Result<Attachment> save_pasted_image_bytes(const std::filesystem::path& pasted_dir, std::string_view media_type,
                                           std::string_view bytes, const std::optional<std::string>& name);

// The same for a picture given as Base64: "Pasted image is not valid base64: {fault}".
Result<Attachment> save_pasted_image(const std::filesystem::path& pasted_dir, std::string_view media_type,
                                     std::string_view base64, const std::optional<std::string>& name);

}  // namespace quorbelin::threads::attachments
