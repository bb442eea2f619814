# Voice and camera facilities, a library apart so that only their users link ALSA and TurboJPEG.
find_package(ALSA REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_MEDIA_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_library(qm_platform_media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_pcm_alsa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_capture_v4l2.cpp
)
target_link_libraries(qm_platform_media PUBLIC qm_platform ALSA::ALSA PRIVATE PkgConfig::QM_MEDIA_TURBOJPEG)
