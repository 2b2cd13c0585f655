// One line-number program of .debug_line (DWARF 2 to 5): which file and line
// an address belongs to, and the full path of a file number.
#pragma once

#include <cstdint>

#include <zelko/Function.h>
#include <zelko/Range.h>
#include <zelko/debugging/symbolizer/SymbolizedFrame.h>
#include <zelko/debugging/symbolizer/detail/DwarfUtil.h>

namespace zelko::symbolizer::detail {

class DwarfLineNumberVM {
 public:
  struct FileName {
    StringPiece relativeName;
    uint64_t directoryIndex = 0;
  };
  enum StepResult { CONTINUE = 0, COMMIT = 1, END = 2 };

  // `data` starts at the program's initial length.
  DwarfLineNumberVM(StringPiece data, StringPiece compilationDirectory,
                    const DebugSections& debugSections) noexcept;

  bool initialized() const noexcept { return initialized_; }
  // False when uninitialized or no row covers `address`.
  bool findAddress(uint64_t address, Path& file, uint64_t& line) noexcept;
  // Runs the whole program and calls f(address, file, line, endsSequence)
  // for every row, in program order, as findAddress meets them.
  void forEachRow(FunctionRef<void(uint64_t address, uint64_t file, uint64_t line,
                                   bool endsSequence)> f) noexcept;
  uint16_t version() const noexcept { return version_; }
  FileName getFileName(uint64_t index) const noexcept;
  StringPiece getIncludeDirectory(uint64_t index) const noexcept;
  Path getFullFileName(uint64_t index) const noexcept;

  static bool readFileName(StringPiece& sp, FileName& fn) noexcept;

 private:
  bool init() noexcept;
  void reset() noexcept;
  StepResult step(StringPiece& program) noexcept;
  // Decodes one field of a version 5 entry; false when it cannot be decoded.
  struct LineEntryAttribute {
    uint64_t contentType = 0;
    uint64_t form = 0;
    std::variant<uint64_t, StringPiece> attrValue;
  };
  bool readLineEntryAttribute(StringPiece& format, StringPiece& entries,
                              LineEntryAttribute& out) const noexcept;

  bool initialized_ = false;
  bool is64Bit_ = false;
  StringPiece data_;
  StringPiece compilationDirectory_;
  const DebugSections* debugSections_;

  uint16_t version_ = 0;
  uint8_t minimumInstructionLength_ = 0;
  bool defaultIsStmt_ = false;
  int8_t lineBase_ = 0;
  uint8_t lineRange_ = 0;
  uint8_t opcodeBase_ = 0;
  const uint8_t* standardOpcodeLengths_ = nullptr;

  uint64_t includeDirectoryCount_ = 0;
  StringPiece includeDirectories_;
  uint64_t fileNameCount_ = 0;
  StringPiece fileNames_;

  uint8_t directoryEntryFormatCount_ = 0;
  StringPiece directoryEntryFormat_;
  uint64_t directoriesCount_ = 0;
  StringPiece directories_;
  uint8_t fileNameEntryFormatCount_ = 0;
  StringPiece fileNameEntryFormat_;
  uint64_t fileNamesCount_ = 0;
  StringPiece fileNameEntries_;

  uint64_t address_ = 0;
  uint64_t file_ = 1;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
  bool isStmt_ = false;
  bool basicBlock_ = false;
  bool prologueEnd_ = false;
  bool epilogueBegin_ = false;
  uint64_t isa_ = 0;
  uint64_t discriminator_ = 0;
};

} // namespace zelko::symbolizer::detail
