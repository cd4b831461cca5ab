# Turns the committed stage image (Intel HEX, records from 0x0100 on, no
# gaps) into a C++ source, so that building the tool needs no SDCC.
#   cmake -DIHX=stage.ihx -DOUT=stage_image.cpp -P embed_stage.cmake
# Read as text: file(STRINGS) would otherwise turn the records into binary.
file(STRINGS "${IHX}" lines NO_HEX_CONVERSION)
set(origin 256)
set(next ${origin})
set(bytes "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^:[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${IHX}: not an Intel HEX line: ${line}")
  endif()
  string(SUBSTRING "${line}" 1 2 count_hex)
  string(SUBSTRING "${line}" 3 4 address_hex)
  string(SUBSTRING "${line}" 7 2 type_hex)
  math(EXPR count "0x${count_hex}")
  math(EXPR address "0x${address_hex}")
  math(EXPR type "0x${type_hex}")
  string(LENGTH "${line}" length)
  math(EXPR expected "11 + 2 * ${count}")
  if(NOT length EQUAL expected)
    message(FATAL_ERROR "${IHX}: a record of the wrong length: ${line}")
  endif()
  # The checksum: all bytes of the record add up to 0 modulo 256.
  set(sum 0)
  math(EXPR last "${length} - 2")
  foreach(at RANGE 1 ${last} 2)
    string(SUBSTRING "${line}" ${at} 2 pair)
    math(EXPR sum "(${sum} + 0x${pair}) % 256")
  endforeach()
  if(NOT sum EQUAL 0)
    message(FATAL_ERROR "${IHX}: checksum mismatch: ${line}")
  endif()
  if(type EQUAL 1)
    break()
  endif()
  if(NOT type EQUAL 0)
    continue()
  endif()
  if(NOT address EQUAL next)
    message(FATAL_ERROR "${IHX}: the stage must lie in one piece from 0x0100; a record at ${address} breaks it")
  endif()
  if(count GREATER 0)
    math(EXPR last_data "7 + 2 * ${count}")
    foreach(at RANGE 9 ${last_data} 2)
      string(SUBSTRING "${line}" ${at} 2 pair)
      string(APPEND bytes "0x${pair},")
    endforeach()
  endif()
  math(EXPR next "${next} + ${count}")
endforeach()
math(EXPR size "${next} - ${origin}")
if(size EQUAL 0)
  message(FATAL_ERROR "${IHX}: no stage in it")
endif()
file(WRITE "${OUT}.new" "// Made from ${IHX} when the tool is built; do not edit.
#include \"link/stage_image.h\"

namespace {

const std::uint8_t code[${size}] = {${bytes}};

}  // namespace

std::span<const std::uint8_t> stageCode() {
    return code;
}
")
# Only a changed image rebuilds the tool.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
