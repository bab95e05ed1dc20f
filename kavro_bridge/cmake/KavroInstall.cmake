# Installation: `cmake --install <build> --prefix P` (or colcon) puts the
# bridge, the stand-in and the command-line peer in P/bin, with links in
# P/lib/kavro_bridge where `ros2 run kavro_bridge <name>` looks. The
# platform-layer build also installs its rcl layer and interface libraries in
# P/lib. The installed programs need no LD_LIBRARY_PATH: they open the type
# support libraries by bare name through their run path, which holds
# $ORIGIN/../lib and, with a ROS 2 installation, its library folder and that of
# every installed package the bridge loads types from (kavro_msgs).

set(kavro_programs "")
foreach(program kavro_bridge kavro_sim kavro_ros)
  if(TARGET ${program})
    list(APPEND kavro_programs ${program})
  endif()
endforeach()

if(KAVRO_HAVE_ROS2)
  # Linked with DT_RPATH (see CMakeLists.txt): the installation's libraries
  # find their own dependencies through the program's run path.
  set(kavro_install_rpath "\$ORIGIN/../lib")
  foreach(dir ${KAVRO_INTERFACE_RPATH})
    if(NOT dir MATCHES "^\\$ORIGIN" AND NOT dir MATCHES "/kavro_test_msgs/")
      list(APPEND kavro_install_rpath ${dir})
    endif()
  endforeach()
  foreach(program ${kavro_programs})
    set_target_properties(${program} PROPERTIES
      BUILD_RPATH "${KAVRO_INTERFACE_RPATH}" INSTALL_RPATH "${kavro_install_rpath}")
  endforeach()
else()
  set(kavro_install_rpath "\$ORIGIN/../lib")
  foreach(program ${kavro_programs})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${kavro_install_rpath}")
  endforeach()
  # The platform layer: rcl and every generated interface library.
  get_property(kavro_interface_targets GLOBAL PROPERTY KAVRO_INTERFACE_TARGETS)
  set(kavro_installed_libraries ${kavro_interface_targets})
  if(TARGET kavro_rcl)
    list(APPEND kavro_installed_libraries kavro_rcl)
  endif()
  if(kavro_installed_libraries)
    install(TARGETS ${kavro_installed_libraries} LIBRARY DESTINATION lib)
  endif()
endif()

# The loopback Cyclone DDS configuration with the settings camera frames need, where a user
# finds it after an install: share/kavro_bridge/cyclonedds-lo.xml.
install(FILES ${PROJECT_SOURCE_DIR}/tests/ros2/cyclonedds-lo.xml DESTINATION share/kavro_bridge)

if(kavro_programs)
  install(TARGETS ${kavro_programs} RUNTIME DESTINATION bin)
  foreach(program ${kavro_programs})
    install(CODE "
      set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/kavro_bridge/${program}\")
      get_filename_component(link_dir \"\${link}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${link_dir}\")
      file(CREATE_LINK ../../bin/${program} \"\${link}\" SYMBOLIC)
      message(STATUS \"Installing: \${link} -> ../../bin/${program}\")")
  endforeach()
endif()

# The launch files, where `ros2 launch kavro_bridge kavro_bridge.launch.py` finds them: one
# bridge, and two vehicles (/car1, /car2) that include it.
install(FILES ${PROJECT_SOURCE_DIR}/launch/kavro_bridge.launch.py
              ${PROJECT_SOURCE_DIR}/launch/two_vehicles.launch.py
        DESTINATION share/kavro_bridge/launch)

if(KAVRO_HAVE_ROS2)
  ament_package()
endif()
