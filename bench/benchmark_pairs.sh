# Sourced by the benchmark scripts. make_benchmark_pairs DIR writes the
# benchmark pairs into DIR: 640x480_basketball{1,2}.png, the example frames
# of Debian's opencv-doc package as they are, and 1024x436_basketball{1,2}.png,
# the same scaled by 1.6 and cut to the middle rows. Needs g++ and OpenCV's
# development files (pkg-config opencv4).
make_benchmark_pairs() {
  local out="$1" frames=/usr/share/doc/opencv-doc/examples/data
  for f in basketball1.png basketball2.png; do
    [ -f "$frames/$f" ] || { echo "Missing $frames/$f (Debian package opencv-doc)." >&2; return 1; }
  done
  # The pairs, made by a few lines of OpenCV.
  cat > "$out/makePairs.cpp" <<'CPP'
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
int main(int, char** argv)
{
    const std::string in = argv[1], out = argv[2];
    for (int i = 1; i <= 2; ++i) {
        const std::string name = "basketball" + std::to_string(i) + ".png";
        cv::Mat frame = cv::imread(in + "/" + name, cv::IMREAD_COLOR);
        if (frame.empty() || !cv::imwrite(out + "/640x480_" + name, frame))
            return 1;
        cv::Mat large;
        cv::resize(frame, large, cv::Size(1024, 768), 0, 0, cv::INTER_CUBIC);
        if (!cv::imwrite(out + "/1024x436_" + name, large(cv::Rect(0, (768 - 436) / 2, 1024, 436))))
            return 1;
    }
    return 0;
}
CPP
  g++ -O2 -std=c++17 "$out/makePairs.cpp" -o "$out/makePairs" $(pkg-config --cflags --libs opencv4)
  "$out/makePairs" "$frames" "$out"
}
