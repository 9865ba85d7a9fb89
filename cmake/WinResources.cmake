function(lw_add_win_resources target)
endfunction()
