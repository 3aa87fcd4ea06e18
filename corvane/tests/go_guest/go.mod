module corvane/go_guest

go 1.24
