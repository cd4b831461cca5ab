# Fails the build when the linked stage cannot be sent as version 3 sends
# it: one run of bytes from 0x0100 with no gap, at most 752 bytes (it must
# end by 0x03EF, below the stack), no address given
# twice. Prints its length.
#   cmake -DIMAGE=stage.ihx -DNAME=stage -P check_stage.cmake
file(STRINGS "${IMAGE}" records REGEX "^:")
set(next 256)
foreach(record IN LISTS records)
  string(SUBSTRING "${record}" 1 2 count_hex)
  string(SUBSTRING "${record}" 3 4 address_hex)
  string(SUBSTRING "${record}" 7 2 type_hex)
  if(NOT type_hex STREQUAL "00")
    continue()
  endif()
  math(EXPR count "0x${count_hex}")
  math(EXPR first "0x${address_hex}")
  if(count EQUAL 0)
    continue()
  endif()
  if(NOT first EQUAL next)
    message(FATAL_ERROR "stage image: bytes at ${address_hex} do not follow the ones before: "
                        "the stage must be one run from 0x0100")
  endif()
  math(EXPR next "${first} + ${count}")
endforeach()
math(EXPR length "${next} - 256")
if(length GREATER 752 OR length EQUAL 0)
  message(FATAL_ERROR "stage image: ${length} bytes; the resident loader takes 1..752 (0x0100..0x03EF)")
endif()
message(STATUS "${NAME}: ${length} of 752 bytes at 0x0100")
