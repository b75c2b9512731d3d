"""pr1_grade: grades learners' contacts libraries with pr1_runner, one
submission or many: the runner judges outside the sandbox, the learner's
code runs inside it. `pr1_grade --help` lists the subcommands."""
