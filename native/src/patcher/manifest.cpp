/*
 * Turns the JSON text of a manifest into a Manifest, or into a text saying why it was refused.
 * read_manifest checks the raw text for a byte-order mark and for depth, then lets the JSON
 * library's SAX parser drive StrictManifestReader, which fills the result while reading and builds
 * no JSON tree. Values arrive at value(), which looks at the top frame to decide whether to store
 * the value, open a new frame or refuse it. end_container() checks that a container was complete
 * and pops its frame. The first handler to return false ends the parse, with the reason kept in
 * error_.
 */
#include "velmora/patcher/manifest.h"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "velmora/json_depth.h"

namespace velmora::patcher {

namespace {

using json = nlohmann::json;

// One JSON value as the reader sees it: its kind, and its content when it is a scalar we keep.
enum class Kind { null, boolean, negative_integer, unsigned_integer, fraction, string, object, array };

// `text` points at the parser's own string, so it is valid only during the callback that built the
// Value. It is set for Kind::string alone; check the kind before dereferencing it.
struct Value {
    Kind kind;
    std::uint64_t unsigned_integer = 0;
    double number = 0;
    std::string* text = nullptr;
};

// The names are phrased to fit into the sentence type_error() builds, as in "invalid type: a
// string, expected an array for `files`".
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "a boolean";
        case Kind::negative_integer:
            return "a negative integer";
        case Kind::unsigned_integer:
            return "an integer";
        case Kind::fraction:
            return "a number with a fraction or exponent";
        case Kind::string:
            return "a string";
        case Kind::object:
            return "an object";
        case Kind::array:
            return "an array";
    }
    return "a value";
}

// The enumerators double as indexes: value() casts a frame's slot to them. They must keep the
// order of the name tables below, which is also the order of the values in the array form.
enum class ManifestField { version, total_files, files };
enum class EntryField { path, size, modified, hash };

constexpr std::array<std::string_view, 3> kManifestNames{"version", "total_files", "files"};
// `path` and `size` must stay the first two, because end_container() requires exactly indexes 0
// and 1 of an entry object.
constexpr std::array<std::string_view, 4> kEntryNames{"path", "size", "modified", "hash"};

// The reader walks the document through a stack of frames; each frame knows which value it expects next.
struct Frame {
    // A manifest and a file entry may each be written as an object with named members or as an
    // array with a fixed order, hence two frame types for each. `root` stands for the document
    // before its top-level value has begun.
    enum class Type { root, manifest_object, manifest_array, files, entry_object, entry_array, skip };
    Type type;
    // Objects: the member whose value comes next (-1: an unknown member, skipped). Arrays: the position.
    int slot = 0;
    // Indexed like the name tables, with room for the longer one. Object frames use it to find
    // duplicate and missing members.
    std::array<bool, 4> seen{};
    // How many containers are open inside a skipped value. One frame counts them all: for an
    // unknown member holding [[1], 2] the count goes 1, 2, 1, 0, and at 0 the frame is popped.
    int skip_depth = 0;
};

// One reader serves one document, since its stack, error and result are not reset. The manifest is
// filled as values arrive, so take() gives a whole one only after complete() has become true.
class StrictManifestReader final : public nlohmann::json_sax<json> {
  public:
    bool null() override { return value(Value{Kind::null}); }
    bool boolean(bool /*unused*/) override { return value(Value{Kind::boolean}); }
    bool number_integer(number_integer_t number) override {
        // The lexer hands out non-negative integers as unsigned; this is a minus sign (even "-0").
        Value v{Kind::negative_integer};
        // Kept only as a double, because `modified` is the one field that accepts a negative
        // number.
        v.number = static_cast<double>(number);
        return value(v);
    }
    bool number_unsigned(number_unsigned_t number) override {
        Value v{Kind::unsigned_integer};
        v.unsigned_integer = number;
        v.number = static_cast<double>(number);
        return value(v);
    }
    // Integers too large for 64 bits also arrive here, as the library falls back to floating point
    // for them. A `size` of 18446744073709551616 is therefore refused, not wrapped around, and so
    // is 1.0.
    bool number_float(number_float_t number, const string_t& /*text*/) override {
        Value v{Kind::fraction};
        v.number = number;
        return value(v);
    }
    bool string(string_t& text) override {
        Value v{Kind::string};
        v.text = &text;
        return value(v);
    }
    bool binary(binary_t& /*unused*/) override { return fail("binary values are not JSON"); }
    bool start_object(std::size_t /*unused*/) override { return value(Value{Kind::object}); }
    bool start_array(std::size_t /*unused*/) override { return value(Value{Kind::array}); }

    // The parser calls this right before the member's value, so the top frame is an object or a
    // skipped value. It leaves in `slot` the member that the next value() call belongs to.
    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        if (frame.type == Frame::Type::skip) {
            return true;
        }
        const auto names = frame.type == Frame::Type::manifest_object
                               ? std::span<const std::string_view>(kManifestNames)
                               : std::span<const std::string_view>(kEntryNames);
        // An unknown name keeps -1, which makes value() skip the member. Repeats of an unknown
        // name are accepted.
        frame.slot = -1;
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (name == names[index]) {
                // Without this check a later value would replace the earlier one, and a second
                // `files` array would add its entries to those of the first.
                if (frame.seen[index]) {
                    return fail("duplicate field `" + name + "`");
                }
                frame.seen[index] = true;
                frame.slot = static_cast<int>(index);
            }
        }
        return true;
    }

    bool end_object() override { return end_container(); }
    bool end_array() override { return end_container(); }

    // Malformed text ends up here, while a refusal by one of the reader's own handlers goes
    // through fail(). In both cases the first reason recorded is the one kept.
    bool parse_error(std::size_t position, const std::string& /*token*/,
                     const nlohmann::detail::exception& error) override {
        if (error_.empty()) {
            error_ = std::string(error.what()) + " (at byte " + std::to_string(position) + ")";
        }
        return false;
    }

    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] bool complete() const { return done_; }
    [[nodiscard]] Manifest take() { return std::move(manifest_); }

  private:
    // Returns false in every case, so that a handler can pass the result straight on and stop the
    // parser.
    bool fail(std::string description) {
        if (error_.empty()) {
            error_ = std::move(description);
        }
        return false;
    }

    bool type_error(Kind got, std::string_view expected, std::string_view field) {
        return fail("invalid type: " + std::string(kind_name(got)) + ", expected " + std::string(expected) +
                    " for `" + std::string(field) + "`");
    }

    // Enters a skipped value (an unknown member's), or ignores a skipped scalar.
    bool skip(const Value& v) {
        // The opening bracket has already been read, so the depth starts at 1. A scalar has no
        // matching end event and needs no frame.
        if (v.kind == Kind::object || v.kind == Kind::array) {
            frames_.push_back(Frame{Frame::Type::skip, 0, {}, 1});
        }
        return true;
    }

    // Scalars and the openings of objects and arrays all come through here. `frame` refers into
    // frames_, so it must not be used after a push_back, whether made here or in a helper such as
    // manifest_field().
    bool value(const Value& v) {
        if (frames_.empty()) {
            return fail("unexpected value after the manifest");
        }
        Frame& frame = frames_.back();
        switch (frame.type) {
            case Frame::Type::skip:
                if (v.kind == Kind::object || v.kind == Kind::array) {
                    ++frame.skip_depth;
                }
                return true;
            case Frame::Type::root:
                // The root frame goes before the manifest's own frame is pushed. Closing the
                // manifest then empties the stack, which is how end_container() recognises the
                // end.
                frames_.pop_back();
                if (v.kind == Kind::object) {
                    frames_.push_back(Frame{Frame::Type::manifest_object});
                    return true;
                }
                if (v.kind == Kind::array) {
                    frames_.push_back(Frame{Frame::Type::manifest_array});
                    return true;
                }
                return type_error(v.kind, "a manifest object", "manifest");
            case Frame::Type::manifest_object:
                if (frame.slot < 0) {
                    return skip(v);
                }
                return manifest_field(static_cast<ManifestField>(frame.slot), v);
            case Frame::Type::manifest_array: {
                // The slot advances first, because handling the value may push a frame and
                // invalidate `frame`. After the last value it equals the number of values read,
                // which end_container() compares with 3.
                const int position = frame.slot++;
                if (position >= 3) {
                    return fail("invalid length, expected a manifest array of 3 values");
                }
                return manifest_field(static_cast<ManifestField>(position), v);
            }
            case Frame::Type::files:
                if (v.kind == Kind::object) {
                    // The entry must exist before its members arrive, since entry_field() writes
                    // to files.back(). Entries cannot contain other entries, so the last one is
                    // the one being read.
                    manifest_.files.emplace_back();
                    frames_.push_back(Frame{Frame::Type::entry_object});
                    return true;
                }
                if (v.kind == Kind::array) {
                    manifest_.files.emplace_back();
                    frames_.push_back(Frame{Frame::Type::entry_array});
                    return true;
                }
                return type_error(v.kind, "a file entry", "files");
            case Frame::Type::entry_object:
                if (frame.slot < 0) {
                    return skip(v);
                }
                return entry_field(static_cast<EntryField>(frame.slot), v);
            case Frame::Type::entry_array: {
                const int position = frame.slot++;
                if (position >= 4) {
                    return fail("invalid length, expected a file entry array of 4 values");
                }
                return entry_field(static_cast<EntryField>(position), v);
            }
        }
        return fail("unexpected value");
    }

    bool manifest_field(ManifestField field, const Value& v) {
        switch (field) {
            case ManifestField::version:
                if (v.kind != Kind::string) {
                    return type_error(v.kind, "a string", "version");
                }
                // The library allows a SAX handler to move from the string it is given, which
                // spares a copy.
                manifest_.version = std::move(*v.text);
                return true;
            case ManifestField::total_files:
                if (v.kind != Kind::unsigned_integer) {
                    return type_error(v.kind, "an unsigned 64-bit integer", "total_files");
                }
                manifest_.total_files = v.unsigned_integer;
                return true;
            case ManifestField::files:
                if (v.kind != Kind::array) {
                    return type_error(v.kind, "an array", "files");
                }
                frames_.push_back(Frame{Frame::Type::files});
                return true;
        }
        return false;
    }

    bool entry_field(EntryField field, const Value& v) {
        ServerFile& entry = manifest_.files.back();
        switch (field) {
            case EntryField::path:
                if (v.kind != Kind::string) {
                    return type_error(v.kind, "a string", "path");
                }
                entry.path = std::move(*v.text);
                return true;
            case EntryField::size:
                if (v.kind != Kind::unsigned_integer) {
                    return type_error(v.kind, "an unsigned 64-bit integer", "size");
                }
                entry.size = v.unsigned_integer;
                return true;
            case EntryField::modified:
                // In the array form null is the way to leave this value out, because all four
                // positions must be present.
                if (v.kind == Kind::null) {
                    entry.modified.reset();
                    return true;
                }
                if (v.kind != Kind::unsigned_integer && v.kind != Kind::negative_integer &&
                    v.kind != Kind::fraction) {
                    return type_error(v.kind, "a number or null", "modified");
                }
                // Integers pass through a double as well, so one beyond 2^53 may be rounded.
                entry.modified = v.number;
                return true;
            case EntryField::hash:
                if (v.kind == Kind::null) {
                    entry.hash.reset();
                    return true;
                }
                if (v.kind != Kind::string) {
                    return type_error(v.kind, "a string or null", "hash");
                }
                entry.hash = std::move(*v.text);
                return true;
        }
        return false;
    }

    // Missing members can be found only when the container closes, because an object's members may
    // come in any order.
    bool end_container() {
        Frame& frame = frames_.back();
        switch (frame.type) {
            case Frame::Type::skip:
                if (--frame.skip_depth == 0) {
                    frames_.pop_back();
                }
                return true;
            case Frame::Type::manifest_object:
                for (std::size_t index = 0; index < kManifestNames.size(); ++index) {
                    if (!frame.seen[index]) {
                        return fail("missing field `" + std::string(kManifestNames[index]) + "`");
                    }
                }
                break;
            case Frame::Type::manifest_array:
                // A fourth value was already refused in value(), so what fails here is a short
                // array, such as one with 2 values.
                if (frame.slot != 3) {
                    return fail("invalid length " + std::to_string(frame.slot) +
                                ", expected a manifest array of 3 values");
                }
                break;
            case Frame::Type::entry_object:
                // `modified` and `hash` may be left out; `path` and `size` may not.
                for (std::size_t index = 0; index < 2; ++index) {
                    if (!frame.seen[index]) {
                        return fail("missing field `" + std::string(kEntryNames[index]) + "`");
                    }
                }
                break;
            case Frame::Type::entry_array:
                if (frame.slot != 4) {
                    return fail("invalid length " + std::to_string(frame.slot) +
                                ", expected a file entry array of 4 values");
                }
                break;
            case Frame::Type::files:
            case Frame::Type::root:
                break;
        }
        // Closing a nested container uncovers its parent's frame, whose slot and seen flags are as
        // they were.
        frames_.pop_back();
        if (frames_.empty()) {
            done_ = true;
        }
        return true;
    }

    std::vector<Frame> frames_{Frame{Frame::Type::root}};
    Manifest manifest_;
    std::string error_;
    bool done_ = false;
};

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view document) {
    // The JSON library would quietly skip a byte-order mark; a manifest must not carry one.
    if (document.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected("byte-order mark before the manifest");
    }
    // The reader sets no limit on depth itself, so the raw text is measured before any of it is
    // parsed.
    if (nests_deeper_than(document)) {
        return std::unexpected("the manifest is nested deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels");
    }
    StrictManifestReader reader;
    bool parsed = false;
    try {
        // With strict on, anything but whitespace after the manifest is an error, and comments
        // count as malformed JSON.
        parsed = json::sax_parse(document.begin(), document.end(), &reader, json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& error) {
        return std::unexpected(error.what());  // the reader reports its failures; this is a safety net
    }
    // A manifest leaves this function only when the text parsed to its end and the manifest's
    // frame was closed. Otherwise the partly filled one is dropped along with the reader.
    if (!parsed || !reader.complete()) {
        return std::unexpected(reader.error().empty() ? "not a manifest" : reader.error());
    }
    return reader.take();
}

}  // namespace velmora::patcher
