# Embeds the application manifest (long_paths.manifest, through the
# resource script manifest.rc) in every executable target defined in DIR
# and the directories below it. Called last, once every target exists.
function(embed_windows_manifest dir)
  set(script ${PROJECT_SOURCE_DIR}/cmake/windows/manifest.rc)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${script})
      # A changed manifest builds the resource again.
      set_source_files_properties(${script} TARGET_DIRECTORY ${target}
        PROPERTIES OBJECT_DEPENDS
                   ${PROJECT_SOURCE_DIR}/cmake/windows/long_paths.manifest)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    embed_windows_manifest(${subdirectory})
  endforeach()
endfunction()
