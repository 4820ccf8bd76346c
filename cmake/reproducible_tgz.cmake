# CPack post-build script: writes each .tar.gz package again with its entries in name order and
# owned by root, keeping their modes and the times CPack gave them (SOURCE_DATE_EPOCH when set),
# so two builds of one commit give the same bytes.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(scratch "${package}.d")
  file(REMOVE_RECURSE "${scratch}")
  file(MAKE_DIRECTORY "${scratch}")
  execute_process(COMMAND tar -xpzf "${package}" -C "${scratch}" RESULT_VARIABLE failed)
  if(NOT failed)
    # The entries inside the top directory, as CPack wrote them: the top directory itself, made by
    # the extraction, would carry this run's time and umask.
    file(GLOB entries LIST_DIRECTORIES true RELATIVE "${scratch}" "${scratch}/*/*")
    list(SORT entries)
    execute_process(
      COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
              -cf - -C "${scratch}" ${entries}
      COMMAND gzip -9n
      OUTPUT_FILE "${package}.new"
      RESULTS_VARIABLE results)
    if(NOT results STREQUAL "0;0")
      set(failed "${results}")
    endif()
  endif()
  file(REMOVE_RECURSE "${scratch}")
  if(failed)
    file(REMOVE "${package}.new")
    message(FATAL_ERROR "rewriting ${package} in name order failed: ${failed}")
  endif()
  file(RENAME "${package}.new" "${package}")
endforeach()
