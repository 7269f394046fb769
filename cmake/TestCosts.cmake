# The long tests first: without a record of earlier runs (a fresh clone, as
# in CI) ctest starts tests in the order they are declared, and a loop of
# several minutes declared late runs on alone at the end while the other
# cores wait. One table gives each long test (a regular expression over
# test names) its rough run time in seconds; ctest starts the costliest
# first and fills the other cores with the short tests.
set(KS_TEST_COSTS
  "^storage_io_fault_loop_KILL_"       480
  "^init_boot_sweep_Malfunction_test$" 450
  "^init_boot_fault_loop_test$"        410
  "^cal_damage_loop"                   300
  "^storage_io_fault_loop_"            250
  "^init_boot_sweep_"                  150
  "^docs_(integrator_page|summary_claims)_test$" 90
  "^(init_boot_test|sample_tamper_test|cal_write_test|init_kernel_fs_boot_test)$" 50)

# Sets COST on every test of the current directory whose name a row of the
# table matches (the first matching row). A test's properties can only be
# set from the directory that made it: ks_test schedules this for the end
# of each directory that has tests.
function(ks_apply_test_costs_here)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set(rows ${KS_TEST_COSTS})
    while(rows)
      list(POP_FRONT rows pattern cost)
      if(t MATCHES "${pattern}")
        set_tests_properties(${t} PROPERTIES COST ${cost})
        break()
      endif()
    endwhile()
  endforeach()
endfunction()

function(ks_costs_at_end)
  get_property(scheduled DIRECTORY PROPERTY KS_COSTS_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY KS_COSTS_SCHEDULED TRUE)
    cmake_language(DEFER CALL ks_apply_test_costs_here)
  endif()
endfunction()
