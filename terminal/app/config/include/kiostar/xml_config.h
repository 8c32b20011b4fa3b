#pragma once
// The terminal's XML configuration: one small file whose root holds one
// element per section, each setting an attribute of its section. Reads and
// writes go through pugixml so that attribute order, indentation and CR LF
// line ends of the file survive a save.

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace kiostar {

class TXMLConfig {
public:
    /// Loads @p fileName. A missing file gives an empty document with the
    /// root "Configuration" (the first Save() creates the file). A file that
    /// is not well-formed is kept aside as "<name>.bad-<time>", reported
    /// (loadProblem()) and replaced by @p defaultText (or the empty document
    /// when that is empty), so no setting is silently lost.
    explicit TXMLConfig(std::string fileName, std::string_view defaultText = {});
    /// Saves what is still modified.
    ~TXMLConfig();
    TXMLConfig(const TXMLConfig&) = delete;
    TXMLConfig& operator=(const TXMLConfig&) = delete;

    const std::string& fileName() const { return fileName_; }
    /// What went wrong while loading (empty when the file loaded or was absent).
    const std::string& loadProblem() const { return loadProblem_; }
    /// What went wrong in the last Save() (empty when it succeeded).
    const std::string& saveError() const { return saveError_; }
    bool modified() const { return modified_; }

    /// The attribute's value: from the first top-level element named
    /// @p section when it has the attribute, else from the first element of
    /// that name one level deeper, else @p defaultValue. Names are exact.
    std::string ReadString(std::string_view section, std::string_view attribute, std::string_view defaultValue) const;
    /// ReadString() as a decimal integer; a value that is not one (empty
    /// text included) reads as @p defaultValue.
    int ReadInteger(std::string_view section, std::string_view attribute, int defaultValue) const;
    /// ReadInteger() with 0 or 1 as default; any non-zero value is true.
    bool ReadBool(std::string_view section, std::string_view attribute, bool defaultValue) const;

    /// Sets the attribute unless ReadString(section, attribute, "") already
    /// gives @p value (then nothing changes, not even the modified flag). The
    /// section is the top-level element, else the nested one, else a new
    /// element appended under the root; a new attribute goes last.
    void WriteString(std::string_view section, std::string_view attribute, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view attribute, int value);
    void WriteBool(std::string_view section, std::string_view attribute, bool value);

    /// Writes the document atomically when it is modified. The flag is
    /// cleared only when the file was written; false (saveError()) otherwise.
    bool Save();

    /// The document as Save() writes it.
    std::string text() const;

private:
    void useEmptyDocument();
    bool parse(const std::string& data, std::string& problem);
    pugi::xml_node root() const { return doc_.document_element(); }
    pugi::xml_node nestedSection(std::string_view section) const;
    pugi::xml_node appendSection(std::string_view section);

    std::string fileName_;
    std::string loadProblem_;
    std::string saveError_;
    std::string eol_ = "\r\n";
    pugi::xml_document doc_;
    bool modified_ = false;
    bool keepFile_ = false; ///< a file we could not read or move aside is never overwritten
};

} // namespace kiostar
