"""The private side of the batch solver: solver programs as child processes, and their answers.

`portfolio` runs every program on one formula file and judges what each one
prints: `answer` reads an answer once into one record (the reader the result
interpreter shares, standard library only), `answer_check` judges it against
its formula. `program_process`, `output_collector` and `program_watcher`
start, read and kill one program; `host_loop` is the event loop of one
blocking call; `formula_file` reads what a run needs of a formula file.

This package loads none of its modules itself: the result interpreter
imports the reader without the engine.
"""
