#pragma once
// Image: the in-memory picture and feature-map container of partdet.
//
// Conventions
// - x is the column, y the row, z the depth slice, c the plane; origin at the
//   top-left pixel (or cell), y grows downward.
// - Storage is one contiguous block of doubles laid out plane by plane, then
//   depth, then row, then column:
//     index(x, y, z, c) = x + width * (y + height * (z + depth * c)).
// - A decoded picture is width x height x 1 x 3 with planes red, green, blue
//   holding 0 ... 255. A FeatureMap is W x H x 1 x 32 (cells, not pixels).
// - An empty image has all four sizes 0 and no data; a failed load yields one.
// - at() checks its indices and throws ImageRangeError; operator() does not.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace partdet {

class ImageRangeError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

class Image {
public:
    Image() = default;
    Image(int width, int height, int depth, int spectrum, double value = 0.0) {
        assign(width, height, depth, spectrum, value);
    }

    // Reassigns to the given size, every value set to `value`.
    void assign(int width, int height, int depth, int spectrum, double value = 0.0) {
        if (setShape(width, height, depth, spectrum)) data_.assign(valueCount(), value);
    }
    // Reassigns to the given size keeping the memory; the values are left
    // unspecified (old contents or zeros), for callers that write them all.
    void reshape(int width, int height, int depth, int spectrum) {
        if (setShape(width, height, depth, spectrum)) data_.resize(valueCount());
    }
    void clear() {
        w_ = h_ = d_ = s_ = 0;
        data_.clear();
        data_.shrink_to_fit();
    }
    void fill(double value) { std::fill(data_.begin(), data_.end(), value); }

    int width() const { return w_; }
    int height() const { return h_; }
    int depth() const { return d_; }
    int spectrum() const { return s_; }
    bool empty() const { return data_.empty(); }
    std::size_t size() const { return data_.size(); }

    std::size_t offset(int x, int y, int z = 0, int c = 0) const {
        return static_cast<std::size_t>(x) +
               static_cast<std::size_t>(w_) *
                   (static_cast<std::size_t>(y) +
                    static_cast<std::size_t>(h_) *
                        (static_cast<std::size_t>(z) + static_cast<std::size_t>(d_) * c));
    }
    double& operator()(int x, int y, int z = 0, int c = 0) { return data_[offset(x, y, z, c)]; }
    double operator()(int x, int y, int z = 0, int c = 0) const { return data_[offset(x, y, z, c)]; }

    double& at(int x, int y, int z = 0, int c = 0) {
        check(x, y, z, c);
        return data_[offset(x, y, z, c)];
    }
    double at(int x, int y, int z = 0, int c = 0) const {
        check(x, y, z, c);
        return data_[offset(x, y, z, c)];
    }

    // Start of plane c (depth slice 0): width * height contiguous values.
    double* plane(int c) { return data_.data() + offset(0, 0, 0, c); }
    const double* plane(int c) const { return data_.data() + offset(0, 0, 0, c); }

    double* data() { return data_.data(); }
    const double* data() const { return data_.data(); }

    bool operator==(const Image& o) const {
        return w_ == o.w_ && h_ == o.h_ && d_ == o.d_ && s_ == o.s_ && data_ == o.data_;
    }

private:
    // The new size, or an empty image (false) when a dimension is not
    // positive.
    bool setShape(int width, int height, int depth, int spectrum) {
        if (width <= 0 || height <= 0 || depth <= 0 || spectrum <= 0) {
            clear();
            return false;
        }
        w_ = width;
        h_ = height;
        d_ = depth;
        s_ = spectrum;
        return true;
    }
    std::size_t valueCount() const { return static_cast<std::size_t>(w_) * h_ * d_ * s_; }
    void check(int x, int y, int z, int c) const {
        if (x < 0 || y < 0 || z < 0 || c < 0 || x >= w_ || y >= h_ || z >= d_ || c >= s_)
            throw ImageRangeError("pixel (" + std::to_string(x) + "," + std::to_string(y) + "," +
                                  std::to_string(z) + "," + std::to_string(c) +
                                  ") outside image " + std::to_string(w_) + "x" +
                                  std::to_string(h_) + "x" + std::to_string(d_) + "x" +
                                  std::to_string(s_));
    }

    int w_ = 0, h_ = 0, d_ = 0, s_ = 0;
    std::vector<double> data_;
};

// A 32-plane HOG feature map with its margin of border cells.
using FeatureMap = Image;

}  // namespace partdet
