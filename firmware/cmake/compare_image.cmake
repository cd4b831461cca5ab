# Fails when a committed firmware image differs from the one the source
# gives now.
#   cmake -DIMAGE=<built .ihx> -DCOMMITTED=<committed .ihx> -P compare_image.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${IMAGE}" "${COMMITTED}" RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${COMMITTED} does not match its source.\n"
                      "Rebuild it with `cmake --build <build folder> --target firmware_update` "
                      "and commit it together with the source change.")
endif()
