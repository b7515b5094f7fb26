# One example program, main.cpp of the calling folder: against the kit's own targets inside its tree,
# else against the installed kit found through its package configuration.
function(kit_example name)
  if(TARGET device_hub)
    set(kit device_hub)
  else()
    find_package(biolane REQUIRED)
    set(kit biolane::device_hub)
  endif()
  add_executable(${name} main.cpp)
  target_compile_features(${name} PRIVATE cxx_std_20)
  target_link_libraries(${name} PRIVATE ${kit})
endfunction()
