# spindrel_add_resources(target file.rc ...)
#   Compiles resource scripts with winlayer-rc into a source of the target;
#   the target (a program or shared library) then owns these resources.
#   Scripts may #include headers and files beside them or in the target's
#   source folder.
function(spindrel_add_resources target)
  foreach(rc ${ARGN})
    get_filename_component(abs ${rc} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${rc} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${base}_rc.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND winlayer_rc -o ${out} --depfile ${out}.d -I ${CMAKE_CURRENT_SOURCE_DIR} ${abs}
      DEPENDS winlayer_rc ${abs}
      DEPFILE ${out}.d
      COMMENT "Compiling resources ${base}.rc"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
  target_link_libraries(${target} PRIVATE platform_ui)
endfunction()
