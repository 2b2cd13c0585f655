#include <zelko/debugging/symbolizer/detail/DwarfLineNumberVM.h>

#include <cstring>

#include <zelko/debugging/symbolizer/detail/DwarfConstants.h>

namespace zelko::symbolizer::detail {

namespace {

constexpr uint8_t LNS_copy = 1;
constexpr uint8_t LNS_advance_pc = 2;
constexpr uint8_t LNS_advance_line = 3;
constexpr uint8_t LNS_set_file = 4;
constexpr uint8_t LNS_set_column = 5;
constexpr uint8_t LNS_negate_stmt = 6;
constexpr uint8_t LNS_set_basic_block = 7;
constexpr uint8_t LNS_const_add_pc = 8;
constexpr uint8_t LNS_fixed_advance_pc = 9;
constexpr uint8_t LNS_set_prologue_end = 10;
constexpr uint8_t LNS_set_epilogue_begin = 11;
constexpr uint8_t LNS_set_isa = 12;

constexpr uint8_t LNE_end_sequence = 1;
constexpr uint8_t LNE_set_address = 2;
constexpr uint8_t LNE_define_file = 3;
constexpr uint8_t LNE_set_discriminator = 4;

constexpr uint64_t LNCT_path = 1;
constexpr uint64_t LNCT_directory_index = 2;
constexpr uint64_t LNCT_timestamp = 3;
constexpr uint64_t LNCT_size = 4;
constexpr uint64_t LNCT_MD5 = 5;

} // namespace

DwarfLineNumberVM::DwarfLineNumberVM(StringPiece data, StringPiece compilationDirectory,
                                     const DebugSections& debugSections) noexcept
    : compilationDirectory_(compilationDirectory), debugSections_(&debugSections) {
  DwarfSection section(data);
  if (!section.next(data_)) {
    reset();
    return;
  }
  is64Bit_ = section.is64Bit();
  initialized_ = init();
  reset();
}

void DwarfLineNumberVM::reset() noexcept {
  address_ = 0;
  file_ = 1;
  line_ = 1;
  column_ = 0;
  isStmt_ = defaultIsStmt_;
  basicBlock_ = false;
  prologueEnd_ = false;
  epilogueBegin_ = false;
  isa_ = 0;
  discriminator_ = 0;
}

bool DwarfLineNumberVM::readFileName(StringPiece& sp, FileName& fn) noexcept {
  fn.relativeName = readNullTerminated(sp);
  if (fn.relativeName.empty()) {
    return false;
  }
  fn.directoryIndex = readULEB(sp);
  readULEB(sp);  // modification time
  readULEB(sp);  // length
  return true;
}

namespace {

// Byte width of a fixed-size number form, 0 for a LEB128 one, -1 otherwise.
int numberFormWidth(uint64_t form) {
  switch (form) {
    case dw::FORM_data1: return 1;
    case dw::FORM_data2: return 2;
    case dw::FORM_data4: return 4;
    case dw::FORM_data8: return 8;
    case dw::FORM_udata: return 0;
    default: return -1;
  }
}

// Which number forms each content type accepts (bit per width 1, 2, 4, 8,
// and bit 0 for ULEB128).
bool numberFormAllowed(uint64_t contentType, int width) {
  unsigned mask = contentType == LNCT_directory_index ? 0b00111u      // data1, data2, udata
      : contentType == LNCT_timestamp                 ? 0b11001u      // data4, data8, udata
      : contentType == LNCT_size                      ? 0b11111u      // all
                                                      : 0u;
  unsigned bit = width == 0 ? 0 : width == 1 ? 1 : width == 2 ? 2 : width == 4 ? 3 : 4;
  return width >= 0 && (mask >> bit & 1u) != 0;
}

} // namespace

bool DwarfLineNumberVM::readLineEntryAttribute(StringPiece& format, StringPiece& entries,
                                               LineEntryAttribute& out) const noexcept {
  out.contentType = readULEB(format);
  out.form = readULEB(format);
  // A field may end exactly at the end of the entries.
  auto fits = [&](size_t n) { return entries.size() >= n; };
  switch (out.contentType) {
    case LNCT_path:
      if (out.form == dw::FORM_string) {
        if (std::memchr(entries.data(), 0, entries.size()) == nullptr) {
          return false;
        }
        out.attrValue = readNullTerminated(entries);
        return true;
      }
      if (out.form == dw::FORM_strp || out.form == dw::FORM_line_strp) {
        if (!fits(is64Bit_ ? 8 : 4)) {
          return false;
        }
        uint64_t off = readOffset(entries, is64Bit_);
        StringPiece sec =
            out.form == dw::FORM_strp ? debugSections_->debugStr : debugSections_->debugLineStr;
        out.attrValue = getStringFromStringSection(sec, off);
        return true;
      }
      return false;
    case LNCT_timestamp:
      if (out.form == dw::FORM_block) {
        if (!fits(1)) {
          return false;
        }
        uint64_t len = readULEB(entries);
        if (len > entries.size()) {
          return false;
        }
        out.attrValue = readBytes(entries, len);
        return true;
      }
      [[fallthrough]];
    case LNCT_directory_index:
    case LNCT_size: {
      int width = numberFormWidth(out.form);
      if (!numberFormAllowed(out.contentType, width) || !fits(width == 0 ? 1 : size_t(width))) {
        return false;
      }
      switch (width) {
        case 0: out.attrValue = readULEB(entries); break;
        case 1: out.attrValue = uint64_t(read<uint8_t>(entries)); break;
        case 2: out.attrValue = uint64_t(read<uint16_t>(entries)); break;
        case 4: out.attrValue = uint64_t(read<uint32_t>(entries)); break;
        default: out.attrValue = read<uint64_t>(entries); break;
      }
      return true;
    }
    case LNCT_MD5:
      if (out.form != dw::FORM_data16 || !fits(16)) {
        return false;
      }
      out.attrValue = readBytes(entries, 16);
      return true;
    default:
      return false;
  }
}

bool DwarfLineNumberVM::init() noexcept {
  StringPiece& d = data_;
  version_ = read<uint16_t>(d);
  if (version_ < 2 || version_ > 5) {
    return false;
  }
  if (version_ == 5) {
    if (read<uint8_t>(d) != 8 || read<uint8_t>(d) != 0) {
      return false;
    }
  }
  uint64_t headerLength = readOffset(d, is64Bit_);
  if (headerLength > d.size()) {
    return false;
  }
  StringPiece header(d.data(), headerLength);
  data_ = StringPiece(header.end(), data_.end());

  minimumInstructionLength_ = read<uint8_t>(header);
  if (version_ >= 4 && read<uint8_t>(header) != 1) {
    return false;
  }
  defaultIsStmt_ = read<uint8_t>(header) != 0;
  lineBase_ = read<int8_t>(header);
  lineRange_ = read<uint8_t>(header);
  opcodeBase_ = read<uint8_t>(header);
  // A line range of 0 cannot drive special opcodes (it divides by it).
  if (opcodeBase_ == 0 || lineRange_ == 0 || header.size() < size_t(opcodeBase_ - 1)) {
    return false;
  }
  standardOpcodeLengths_ = reinterpret_cast<const uint8_t*>(header.data());
  header.uncheckedAdvance(opcodeBase_ - 1);

  if (version_ <= 4) {
    includeDirectories_ = header;
    includeDirectoryCount_ = 0;
    while (true) {
      if (header.empty()) {
        return false;
      }
      if (readNullTerminated(header).empty()) {
        break;
      }
      ++includeDirectoryCount_;
    }
    includeDirectories_ = StringPiece(includeDirectories_.data(), header.data());
    fileNames_ = header;
    fileNameCount_ = 0;
    FileName fn;
    while (true) {
      if (header.empty()) {
        return false;
      }
      if (!readFileName(header, fn)) {
        break;
      }
      ++fileNameCount_;
    }
    fileNames_ = StringPiece(fileNames_.data(), header.data());
    return true;
  }

  auto readTable = [&](uint8_t& formatCount, StringPiece& format, uint64_t& count,
                       StringPiece& entries) {
    formatCount = read<uint8_t>(header);
    const char* formatStart = header.data();
    for (uint8_t i = 0; i < formatCount; ++i) {
      readULEB(header);
      readULEB(header);
    }
    format = StringPiece(formatStart, header.data());
    count = readULEB(header);
    const char* entriesStart = header.data();
    for (uint64_t i = 0; i < count; ++i) {
      StringPiece f = format;
      for (uint8_t k = 0; k < formatCount; ++k) {
        LineEntryAttribute attr;
        if (!readLineEntryAttribute(f, header, attr)) {
          return false;
        }
      }
    }
    entries = StringPiece(entriesStart, header.data());
    return true;
  };
  return readTable(directoryEntryFormatCount_, directoryEntryFormat_, directoriesCount_,
                   directories_) &&
      readTable(fileNameEntryFormatCount_, fileNameEntryFormat_, fileNamesCount_,
                fileNameEntries_);
}

DwarfLineNumberVM::StepResult DwarfLineNumberVM::step(StringPiece& program) noexcept {
  uint8_t opcode = read<uint8_t>(program);
  if (opcode >= opcodeBase_) {
    uint8_t a = opcode - opcodeBase_;
    address_ += (a / lineRange_) * minimumInstructionLength_;
    line_ += lineBase_ + (a % lineRange_);
    basicBlock_ = prologueEnd_ = epilogueBegin_ = false;
    discriminator_ = 0;
    return COMMIT;
  }
  if (opcode != 0) {
    bool v2 = version_ == 2;
    switch (opcode) {
      case LNS_copy:
        basicBlock_ = prologueEnd_ = epilogueBegin_ = false;
        discriminator_ = 0;
        return COMMIT;
      case LNS_advance_pc:
        address_ += readULEB(program) * minimumInstructionLength_;
        return CONTINUE;
      case LNS_advance_line:
        line_ += readSLEB(program);
        return CONTINUE;
      case LNS_set_file:
        file_ = readULEB(program);
        return CONTINUE;
      case LNS_set_column:
        column_ = readULEB(program);
        return CONTINUE;
      case LNS_negate_stmt:
        isStmt_ = !isStmt_;
        return CONTINUE;
      case LNS_set_basic_block:
        basicBlock_ = true;
        return CONTINUE;
      case LNS_const_add_pc:
        address_ += ((255 - opcodeBase_) / lineRange_) * minimumInstructionLength_;
        return CONTINUE;
      case LNS_fixed_advance_pc:
        address_ += read<uint16_t>(program);
        return CONTINUE;
      case LNS_set_prologue_end:
        if (v2) break;
        prologueEnd_ = true;
        return CONTINUE;
      case LNS_set_epilogue_begin:
        if (v2) break;
        epilogueBegin_ = true;
        return CONTINUE;
      case LNS_set_isa:
        if (v2) break;
        isa_ = readULEB(program);
        return CONTINUE;
      default:
        break;
    }
    for (uint8_t i = 0; i < standardOpcodeLengths_[opcode - 1]; ++i) {
      readULEB(program);
    }
    return CONTINUE;
  }
  uint64_t length = readULEB(program);
  if (length == 0) {
    return END;
  }
  uint8_t sub = read<uint8_t>(program);
  switch (sub) {
    case LNE_end_sequence:
      return END;
    case LNE_set_address:
      address_ = read<uint64_t>(program);
      return CONTINUE;
    case LNE_define_file:
      if (version_ == 5) {
        return END;
      }
      readBytes(program, length - 1);
      return CONTINUE;
    case LNE_set_discriminator:
      discriminator_ = readULEB(program);
      return CONTINUE;
    default:
      readBytes(program, length - 1);
      return CONTINUE;
  }
}

bool DwarfLineNumberVM::findAddress(uint64_t target, Path& file, uint64_t& line) noexcept {
  if (!initialized_ || data_.empty()) {
    return false;
  }
  StringPiece program = data_;
  reset();
  enum { START, LOW_SEEN, HIGH_SEEN } state = START;
  uint64_t prevFile = 0;
  uint64_t prevLine = 0;
  bool found = false;
  while (!program.empty() && !found) {
    StepResult r = step(program);
    if (r == CONTINUE) {
      continue;
    }
    if (r == COMMIT && state == START) {
      state = address_ <= target ? LOW_SEEN : HIGH_SEEN;
    }
    if (state == LOW_SEEN) {
      if (address_ > target) {
        found = true;
        break;
      }
      prevFile = file_;
      prevLine = line_;
    }
    if (r == END) {
      reset();
      state = START;
    }
  }
  if (!found) {
    return false;
  }
  if (version_ <= 4 && prevFile == 0) {
    return false;
  }
  file = getFullFileName(prevFile);
  line = prevLine;
  return true;
}

void DwarfLineNumberVM::forEachRow(
    FunctionRef<void(uint64_t, uint64_t, uint64_t, bool)> f) noexcept {
  if (!initialized_ || data_.empty()) {
    return;
  }
  StringPiece program = data_;
  reset();
  while (!program.empty()) {
    StepResult r = step(program);
    if (r == CONTINUE) {
      continue;
    }
    f(address_, file_, line_, r == END);
    if (r == END) {
      reset();
    }
  }
}

DwarfLineNumberVM::FileName DwarfLineNumberVM::getFileName(uint64_t index) const noexcept {
  FileName fn;
  if (version_ <= 4) {
    if (index == 0 || index > fileNameCount_) {
      return FileName();
    }
    StringPiece sp = fileNames_;
    for (uint64_t i = 1; i <= index; ++i) {
      if (!readFileName(sp, fn)) {
        return FileName();
      }
    }
    return fn;
  }
  if (index >= fileNamesCount_) {
    return fn;
  }
  StringPiece entries = fileNameEntries_;
  for (uint64_t i = 0; i <= index; ++i) {
    StringPiece format = fileNameEntryFormat_;
    for (uint8_t k = 0; k < fileNameEntryFormatCount_; ++k) {
      LineEntryAttribute attr;
      if (!readLineEntryAttribute(format, entries, attr)) {
        return fn;
      }
      if (i != index) {
        continue;
      }
      if (attr.contentType == LNCT_path) {
        if (const auto* s = std::get_if<StringPiece>(&attr.attrValue)) {
          fn.relativeName = *s;
        }
      } else if (attr.contentType == LNCT_directory_index) {
        if (const auto* n = std::get_if<uint64_t>(&attr.attrValue)) {
          fn.directoryIndex = *n;
        }
      }
    }
  }
  return fn;
}

StringPiece DwarfLineNumberVM::getIncludeDirectory(uint64_t index) const noexcept {
  if (version_ <= 4) {
    if (index == 0 || index > includeDirectoryCount_) {
      return {};
    }
    StringPiece sp = includeDirectories_;
    StringPiece dir;
    for (uint64_t i = 1; i <= index; ++i) {
      dir = readNullTerminated(sp);
    }
    return dir;
  }
  if (index >= directoriesCount_) {
    return {};
  }
  if (directoryEntryFormatCount_ == 0) {
    return "<directory not found>";
  }
  StringPiece entries = directories_;
  for (uint64_t i = 0; i < directoriesCount_; ++i) {
    StringPiece format = directoryEntryFormat_;
    for (uint8_t k = 0; k < directoryEntryFormatCount_; ++k) {
      LineEntryAttribute attr;
      if (!readLineEntryAttribute(format, entries, attr)) {
        return {};
      }
      if (i == index && attr.contentType == LNCT_path) {
        const auto* s = std::get_if<StringPiece>(&attr.attrValue);
        return s != nullptr ? *s : StringPiece();
      }
    }
  }
  return "<directory not found>";
}

Path DwarfLineNumberVM::getFullFileName(uint64_t index) const noexcept {
  FileName fn = getFileName(index);
  StringPiece base = compilationDirectory_;
  if (version_ >= 5) {
    // Directory 0 is the compilation directory itself; the other entries may
    // be relative to it, as a relative file name may be to them.
    base = fn.directoryIndex == 0 ? StringPiece() : getIncludeDirectory(0);
  }
  return Path(base, getIncludeDirectory(fn.directoryIndex), fn.relativeName);
}

} // namespace zelko::symbolizer::detail
