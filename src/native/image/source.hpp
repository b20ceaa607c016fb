// Turning `image_data` (bytes, a path, an http/https URL or a BytesIO) into
// something a decoder can take. The operations differ in which kinds they
// accept and how, so each composes these pieces itself.
#pragma once

#include "ops.hpp"

namespace kestrix::image {

using callable::with_block;

// A str by isinstance (subclasses and objects claiming str's class too)
// whose startswith(("http://", "https://")) is true.
bool is_url(nb::handle value);

// ImageTool.get_img_url_io(url), looked up now, with the URL alone.
nb::object download(const Call &call, nb::handle url);

// FileNotFoundError "图片文件不存在: <path>" unless `path` is a regular file.
void require_file(const Call &call, nb::handle path);

// Replaces the path in `image_data` by the whole content of that existing
// file, read through the built-in open().
void read_file(const Call &call, nb::object &image_data);

// URL: the downloaded bytes; other str: the file's bytes; anything else as
// given. Used by the operations that decode from bytes. The in-place form
// rebinds `image_data` as soon as the bytes are there, so a failure after
// that point sees the bytes.
void resolve_bytes_in_place(const Call &call, nb::object &image_data);
nb::object resolve_bytes(const Call &call, nb::handle image_data);

// Checks encoded bytes (a uint8 array) before OpenCV decodes them. Raises
// Pillow's DecompressionBombError when the header declares more pixels than
// Pillow accepts; false for data OpenCV could only fail on, after allocating
// what a corrupt header claims.
bool screen_for_opencv(const Call &call, nb::handle encoded);

// Image.open of the URL's stream, the path, the caller's BytesIO in place,
// or a new BytesIO over anything else.
nb::object open_image(const Call &call, nb::handle image_data);

}  // namespace kestrix::image
