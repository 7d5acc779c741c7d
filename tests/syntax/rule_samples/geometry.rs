//! Geometry primitives.
use std::collections::HashMap;
use std::fmt;

pub const EPSILON: f64 = 1e-9;
static COUNTER: std::sync::atomic::AtomicUsize = std::sync::atomic::AtomicUsize::new(0);

macro_rules! square {
    ($x:expr) => {
        $x * $x
    };
}

#[derive(Debug, Clone, Copy, PartialEq)]
pub struct Point {
    pub x: f64,
    pub y: f64,
}

impl Point {
    pub fn new(x: f64, y: f64) -> Self {
        Point { x, y }
    }

    pub fn distance(&self, other: &Point) -> f64 {
        (square!(self.x - other.x) + square!(self.y - other.y)).sqrt()
    }
}

impl fmt::Display for Point {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "({}, {})", self.x, self.y)
    }
}

pub enum Color {
    Red,
    Green,
    Blue,
    Custom(u8, u8, u8),
}

pub union Bits {
    int: u64,
    float: f64,
}

pub trait Shape {
    type Unit;
    const SIDES: usize;
    fn area(&self) -> f64;
    fn name(&self) -> String {
        String::from("shape")
    }
}

pub type Polygon = Vec<Point>;

pub mod geometry {
    use super::*;

    pub struct Circle {
        pub center: Point,
        pub radius: f64,
    }

    impl Circle {
        pub fn area(&self) -> f64 {
            std::f64::consts::PI * self.radius * self.radius
        }
    }

    impl Shape for Circle {
        type Unit = f64;
        const SIDES: usize = 0;

        fn area(&self) -> f64 {
            Circle::area(self)
        }
    }

    pub mod nested {
        pub fn helper() -> u32 {
            42
        }
    }
}

pub struct Stack<T> {
    items: Vec<T>,
}

impl<T> Stack<T> {
    pub fn push(&mut self, item: T) {
        self.items.push(item);
    }

    pub fn pop(&mut self) -> Option<T> {
        self.items.pop()
    }
}

impl<T: fmt::Debug> fmt::Debug for Stack<T> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_list().entries(self.items.iter()).finish()
    }
}

impl<'a> From<&'a str> for Color {
    fn from(name: &'a str) -> Self {
        match name {
            "red" => Color::Red,
            "green" => Color::Green,
            _ => Color::Blue,
        }
    }
}

impl crate::geometry::Circle {
    pub fn diameter(&self) -> f64 {
        2.0 * self.radius
    }
}

extern "C" {
    fn abs(input: i32) -> i32;
}

mod tests;

pub fn centroid(points: &[Point]) -> Option<Point> {
    if points.is_empty() {
        return None;
    }
    let sum = |acc: (f64, f64), p: &Point| (acc.0 + p.x, acc.1 + p.y);
    let (sx, sy) = points.iter().fold((0.0, 0.0), sum);
    let n = points.len() as f64;
    Some(Point::new(sx / n, sy / n))
}

pub fn index(points: Vec<Point>) -> HashMap<String, Point> {
    let mut map = HashMap::new();
    let mut key = move |p: &Point| format!("{:.2}:{:.2}", p.x, p.y);
    for p in points {
        map.insert(key(&p), p);
    }
    let made = make_closure();
    let _ = made;
    map
}

fn make_closure() -> impl Fn(i32) -> i32 {
    |x| x + 1
}

fn main() {
    let add = |a: i32, b: i32| a + b;
    let mut total = 0;
    total += add(1, 2);
    fn inner() -> i32 {
        7
    }
    total += inner();
    println!("{}", total);
    unsafe {
        println!("{}", abs(-3));
    }
}
