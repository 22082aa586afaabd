// The data-file names of an earlier run, read back from its model description (Model.ini), so
// that a new run can give its own data files the same names.
//
// What the reader recognises (the writers of Model.ini keep to it):
//   - each line is looked at with white space stripped from both ends (the interpreter's
//     notion of white space, Unicode included);
//   - an empty line ends the current section;
//   - a header line begins and ends with '!' (a lone '!' counts); the section's name is the text
//     between the first and the last character, unchanged;
//   - any other line is a key line, recognised by its exact beginning: the key, one blank, '='.
//
// Sections by name (case-sensitive, tested in this order):
//   begins "KELD.Data"  data section       filename, weights, attributes, lpscale
//   equals "Predictor"  predictor section  offset
//   begins "KELD."      ignored
//   anything else       component section  type, covariates, locations, id.names, weights,
//                                          extraconstraint
// A component is kept when it is closed (next header, empty line, end of file) with a non-empty
// type other than "linear" (compared without regard to ASCII case). The covariates of a
// component whose type, at that line, is "linear" are the fixed-effect names instead.
//
// A name is the value after the first '=', stripped, from its last '/' on; it becomes a file name
// inside the new run's data directory, so only bare file names are kept (see is_bare_file_name).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::sections {

// Entries in the order in which they were first set; a later line replaces the value in place.
using NamedEntries = std::vector<std::pair<std::string, std::string>>;

struct ReferenceComponent {
    std::string name;     // the section name
    NamedEntries entries;  // "type" (as written, stripped) and the file names, by key
};

struct ReferenceNames {
    NamedEntries data;                     // "file.data", "file.weights", "file.attr", "file.lp.scale"
    std::optional<std::string> offset;     // the predictor's offset file
    std::vector<std::string> fixed;        // fixed-effect covariate files, by design column
    std::vector<ReferenceComponent> random;
};

// Reads the lines of a Model.ini (line ends already removed). Never fails on content.
//
// Names that are not bare file names are dropped so that the new run uses its default: a dict
// entry is removed (also one that an earlier section had set), and the positional list `fixed`
// ends before the first such name, since one gap would move every later column onto another
// column's file.
ReferenceNames read_reference_names(std::span<const std::string_view> lines);

// Model.ini text as it comes, in pieces of any size: the bytes are read as the interpreter's text
// mode reads a UTF-8 file with undecodable bytes dropped (the sequences that its decoder refuses
// are left out; lines end at LF, CR LF or a lone CR), and each line is handed to the reader
// above as soon as it ends. Only what the reader uses is kept: a line longer than
// `kLongestReferenceLine` bytes holds no name and is kept only as blank or not.
class ReferenceNamesStream {
public:
    static constexpr std::size_t kLongestReferenceLine = std::size_t{1} << 16;

    ReferenceNamesStream();
    ~ReferenceNamesStream();
    ReferenceNamesStream(const ReferenceNamesStream&) = delete;
    ReferenceNamesStream& operator=(const ReferenceNamesStream&) = delete;

    void feed(std::string_view bytes);
    // Ends the text (its last line need not end with a line end) and gives what was read.
    ReferenceNames finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads the regular file at `path` through a ReferenceNamesStream, reading no more than
// `max_bytes` bytes: a file that holds more is no run's model description, and gives nothing
// (whatever size the file system reports for it; some files report 0 and read without end).
// Throws the OS error (velmor::Error) when the file cannot be opened or read, or is no regular
// file.
std::optional<ReferenceNames> read_reference_names_file(const std::string& path, std::size_t max_bytes);

// The name of a key line: the text after the first '=', stripped, from its last '/' on.
std::string key_line_name(std::string_view line);

// Not empty, not "." or "..", and no '/', '\\', NUL, CR or LF.
bool is_bare_file_name(std::string_view name);

// `text` without the interpreter's white space (str.isspace) at either end; UTF-8.
std::string_view strip_space(std::string_view text);

}  // namespace velmor::sections
