# frozen_string_literal: true

require "json"
require "bigdecimal"

class Shop::Billing::Invoice
  include Comparable
  attr_reader :lines, :customer

  def initialize(customer)
    @customer = customer
    @lines = []
  end

  def total
    lines.sum(&:amount)
  end

  class << self
    def build(customer, *items)
      new(customer).tap { |invoice| items.each { |i| invoice.add(i) } }
    end

    def from_json(text)
      data = JSON.parse(text)
      build(data["customer"], *data["items"])
    end
  end

  def add(item)
    @lines << item
    self
  end

  def <=>(other)
    total <=> other.total
  end

  alias sum total
  alias_method :size, :count

  def count = lines.size

  def each_line
    return enum_for(:each_line) unless block_given?

    lines.each { |line| yield line }
  end

  def to_h
    { customer: customer, total: total.to_s }
  end
end

module Shop
  VERSION = "1.4.0"

  module Formatting
    ROUND = ->(value) { value.round(2) }
    money = ->(value) { format("%.2f", value) }

    def self.currency(value, symbol: "$")
      "#{symbol}#{ROUND.call(value)}"
    end

    def self.percent(value)
      "#{(value * 100).round}%"
    end
  end

  class Customer
    attr_accessor :name, :email

    def initialize(name, email)
      @name = name
      @email = email
    end

    def ==(other)
      other.is_a?(Customer) && other.email == email
    end

    def to_s
      "#{name} <#{email}>"
    end
  end

  class Error < StandardError; end
  class NotFound < Error
    def message
      "not found"
    end
  end

  class Catalog
    Item = Struct.new(:sku, :price) do
      def label
        "#{sku} (#{price})"
      end
    end

    def initialize
      @items = {}
    end

    def [](sku)
      @items.fetch(sku) { raise NotFound }
    end

    def []=(sku, price)
      @items[sku] = Item.new(sku, price)
    end

    def each(&block)
      @items.each_value(&block)
    end

    def cheapest
      @items.values.min_by(&:price)
    end

    private

    def reset!
      @items.clear
    end

    def discounted?(item)
      item.price < 10
    end
  end

  module Reports
    class Daily
      def self.run(catalog, date = Date.today)
        new(catalog, date).run
      end

      def initialize(catalog, date)
        @catalog = catalog
        @date = date
      end

      def run
        lines = []
        @catalog.each do |item|
          lines << format_line(item)
        end
        lines.join("\n")
      end

      private

      def format_line(item)
        "#{@date} #{item.label}"
      end
    end
  end
end

def helper_at_top_level(value)
  value.to_s.strip
end

square = ->(x) { x * x }
cube = lambda { |x| x * x * x }
