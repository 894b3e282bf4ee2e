"""The command-line tool `zelk`, the package's top floor: the parser and the run (`cli`), one module
per command (`map`, `eq`, `optimise`, `report` with `compare`), the options they share (`options`)
and the manual page written from the parser (`manual`). Nothing below imports from here.
"""
