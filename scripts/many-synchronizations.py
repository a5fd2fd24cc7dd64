#!/usr/bin/python3
"""Writes a pod file of two boards and COUNT pod synchronizations, to measure
what a command holds while it checks one:

  scripts/many-synchronizations.py COUNT repeated OUT.json
      every synchronization the first (phase 0 epoch 0 of both boards): two
      problems each after the first, since each board meets it again
  scripts/many-synchronizations.py COUNT ascending OUT.json
      epochs 0, 1, 2, ... of phase 0: a valid pod of the same size

The boards' program and run files are not written: a valid pod's command
stops at its first board's program (66)."""
import sys


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("repeated", "ascending"):
        sys.exit(__doc__)
    count = int(sys.argv[1])
    ascending = sys.argv[2] == "ascending"
    with open(sys.argv[3], "w", encoding="ascii") as out:
        out.write('{"format":"vorn-pod","version":1,"kind":"replicas","boards":['
                  '{"program":"program.json","run":"run-0.vrun"},'
                  '{"program":"program.json","run":"run-1.vrun"}],"synchronizations":[')
        for index in range(count):
            epoch = index if ascending else 0
            out.write(("," if index else "") +
                      '{"participants":[{"board":0,"phase":0,"epoch":%d},'
                      '{"board":1,"phase":0,"epoch":%d}],"transfers":[]}' % (epoch, epoch))
        out.write("]}\n")


main()
