"""Five lines: read a .gro frame, analyse it, print what was found."""

import zelcore

frame = zelcore.read_gro("data/sI_2x2x2_methane.gro")
result = zelcore.analyze(frame, {"cage_report_types": "I"})
print(zelcore.format_summary(result, frame))
