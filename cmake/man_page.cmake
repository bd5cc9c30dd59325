# ts_play(1), written by help2man from the host's --help at build time. The
# version comes from the project, so the page does not depend on how the host
# answers --version; --help may go to either stream.
find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(STATUS "help2man not found: no ts_play(1) man page")
  return()
endif()

set(TS_PLAY_MAN_PAGE ${PROJECT_BINARY_DIR}/ts_play.1)
add_custom_command(OUTPUT ${TS_PLAY_MAN_PAGE}.gz
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
    "--name=replay MPEG-2 transport stream recordings through the ts_file_source plug-in"
    --output=${TS_PLAY_MAN_PAGE} $<TARGET_FILE:ts_play>
  COMMAND gzip -9nf ${TS_PLAY_MAN_PAGE}
  DEPENDS ts_play
  COMMENT "Writing the ts_play(1) man page"
  VERBATIM)
add_custom_target(ts_play_man_page ALL DEPENDS ${TS_PLAY_MAN_PAGE}.gz)
install(FILES ${TS_PLAY_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
