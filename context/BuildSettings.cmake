# zelvane_build_settings(<target> <quarnel-url>): an object library holding the
# build settings with the given service origin.
function(zelvane_build_settings target url)
  if(NOT ZELVANE_PACKAGE_TYPE MATCHES "^(none|deb|rpm|appimage)$")
    message(FATAL_ERROR "ZELVANE_PACKAGE_TYPE must be none, deb, rpm or appimage")
  endif()
  set(SETTING_QUARNEL_URL "${url}")
  set(SETTING_UPDATER_ENDPOINT "${ZELVANE_UPDATER_ENDPOINT}")
  set(SETTING_UPDATER_PUBKEY "${ZELVANE_UPDATER_PUBKEY}")
  set(SETTING_PACKAGE_TYPE "${ZELVANE_PACKAGE_TYPE}")
  set(out "${CMAKE_BINARY_DIR}/generated/${target}.cpp")
  configure_file("${CMAKE_SOURCE_DIR}/context/build_settings.cpp.in" "${out}" @ONLY)
  add_library(${target} OBJECT "${out}")
endfunction()
