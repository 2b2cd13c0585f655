// The DWARF numbers the readers use, by their standard names.
#pragma once

#include <cstdint>

namespace zelko::symbolizer::detail::dw {

// Tags
constexpr uint64_t TAG_entry_point = 0x03;
constexpr uint64_t TAG_formal_parameter = 0x05;
constexpr uint64_t TAG_lexical_block = 0x0b;
constexpr uint64_t TAG_compile_unit = 0x11;
constexpr uint64_t TAG_common_block = 0x1a;
constexpr uint64_t TAG_inlined_subroutine = 0x1d;
constexpr uint64_t TAG_catch_block = 0x25;
constexpr uint64_t TAG_subprogram = 0x2e;
constexpr uint64_t TAG_try_block = 0x32;
constexpr uint64_t TAG_skeleton_unit = 0x4a;

// Attributes
constexpr uint64_t AT_name = 0x03;
constexpr uint64_t AT_stmt_list = 0x10;
constexpr uint64_t AT_low_pc = 0x11;
constexpr uint64_t AT_high_pc = 0x12;
constexpr uint64_t AT_comp_dir = 0x1b;
constexpr uint64_t AT_abstract_origin = 0x31;
constexpr uint64_t AT_specification = 0x47;
constexpr uint64_t AT_ranges = 0x55;
constexpr uint64_t AT_call_file = 0x58;
constexpr uint64_t AT_call_line = 0x59;
constexpr uint64_t AT_linkage_name = 0x6e;
constexpr uint64_t AT_str_offsets_base = 0x72;
constexpr uint64_t AT_addr_base = 0x73;
constexpr uint64_t AT_rnglists_base = 0x74;
constexpr uint64_t AT_dwo_name = 0x76;
constexpr uint64_t AT_loclists_base = 0x8c;
constexpr uint64_t AT_GNU_dwo_name = 0x2130;
constexpr uint64_t AT_GNU_dwo_id = 0x2131;
constexpr uint64_t AT_GNU_ranges_base = 0x2132;
constexpr uint64_t AT_GNU_addr_base = 0x2133;

// Forms
constexpr uint64_t FORM_addr = 0x01;
constexpr uint64_t FORM_block2 = 0x03;
constexpr uint64_t FORM_block4 = 0x04;
constexpr uint64_t FORM_data2 = 0x05;
constexpr uint64_t FORM_data4 = 0x06;
constexpr uint64_t FORM_data8 = 0x07;
constexpr uint64_t FORM_string = 0x08;
constexpr uint64_t FORM_block = 0x09;
constexpr uint64_t FORM_block1 = 0x0a;
constexpr uint64_t FORM_data1 = 0x0b;
constexpr uint64_t FORM_flag = 0x0c;
constexpr uint64_t FORM_sdata = 0x0d;
constexpr uint64_t FORM_strp = 0x0e;
constexpr uint64_t FORM_udata = 0x0f;
constexpr uint64_t FORM_ref_addr = 0x10;
constexpr uint64_t FORM_ref1 = 0x11;
constexpr uint64_t FORM_ref2 = 0x12;
constexpr uint64_t FORM_ref4 = 0x13;
constexpr uint64_t FORM_ref8 = 0x14;
constexpr uint64_t FORM_ref_udata = 0x15;
constexpr uint64_t FORM_indirect = 0x16;
constexpr uint64_t FORM_sec_offset = 0x17;
constexpr uint64_t FORM_exprloc = 0x18;
constexpr uint64_t FORM_flag_present = 0x19;
constexpr uint64_t FORM_strx = 0x1a;
constexpr uint64_t FORM_addrx = 0x1b;
constexpr uint64_t FORM_ref_sup4 = 0x1c;
constexpr uint64_t FORM_strp_sup = 0x1d;
constexpr uint64_t FORM_data16 = 0x1e;
constexpr uint64_t FORM_line_strp = 0x1f;
constexpr uint64_t FORM_ref_sig8 = 0x20;
constexpr uint64_t FORM_implicit_const = 0x21;
constexpr uint64_t FORM_loclistx = 0x22;
constexpr uint64_t FORM_rnglistx = 0x23;
constexpr uint64_t FORM_ref_sup8 = 0x24;
constexpr uint64_t FORM_strx1 = 0x25;
constexpr uint64_t FORM_strx2 = 0x26;
constexpr uint64_t FORM_strx3 = 0x27;
constexpr uint64_t FORM_strx4 = 0x28;
constexpr uint64_t FORM_addrx1 = 0x29;
constexpr uint64_t FORM_addrx2 = 0x2a;
constexpr uint64_t FORM_addrx3 = 0x2b;
constexpr uint64_t FORM_addrx4 = 0x2c;
constexpr uint64_t FORM_GNU_addr_index = 0x1f01;
constexpr uint64_t FORM_GNU_str_index = 0x1f02;

// Unit types
constexpr uint8_t UT_compile = 1;
constexpr uint8_t UT_skeleton = 4;
constexpr uint8_t UT_split_compile = 5;

// Package index section identifiers
constexpr uint32_t SECT_INFO = 1;
constexpr uint32_t SECT_ABBREV = 3;
constexpr uint32_t SECT_STR_OFFSETS = 6;
constexpr uint32_t SECT_RNGLISTS = 8;

} // namespace zelko::symbolizer::detail::dw
