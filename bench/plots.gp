# The pictures of BENCHMARKS.md, drawn from the data files that
# `nerix_bench --plot-data=DIR` writes in the same run as the tables:
#   gnuplot -e "data='DIR'; out='DIR'" bench/plots.gp
set terminal svg size 760,460 dynamic enhanced font "sans,12" background rgb "white"
set grid
set key top left box opaque
set style data linespoints
set pointsize 1

set output out."/latency-by-payload.svg"
set title "NerixWriteFile: median latency per call by payload"
set xlabel "payload"
set ylabel "latency per call (µs)"
set logscale xy
set xrange [40:1.7e6]
set xtics ("64 B" 64, "1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, \
           "256 KiB" 262144, "1 MiB" 1048576)
plot data."/payload.dat" using 1:($3/1000) title "remote (between processes)" lw 2 pt 7, \
     "" using 1:($4/1000) title "raw socket ping-pong of the same bytes" lw 2 pt 5 dt 2, \
     "" using 1:($2/1000) title "passthrough (in process)" lw 2 pt 9

set output out."/throughput-by-threads.svg"
set title "NerixWriteFile: calls per second by client threads"
set xlabel "client threads (one proxy), or ping-pong pairs"
set ylabel "calls per second (thousands)"
unset logscale
set logscale x 2
set xrange [0.8:10]
set xtics (1, 2, 4, 8)
set yrange [0:*]
plot data."/threads.dat" using 1:($2/1000) title "remote" lw 2 pt 7, \
     "" using 1:($3/1000) title "raw ping-pong pairs (the machine's limit)" lw 2 pt 5 dt 2
