# Warnings as errors for our own code; third-party code keeps its own flags.
function(kestrel_own_code target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Werror
        -Wno-missing-field-initializers)
endfunction()
